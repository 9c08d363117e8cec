// Drives spot_explore() in headless Chromium: the app must show the exact
// prediction that spot_predict() gives at its sliders' values, follow a
// slider that moves, show the reason for a value the model refuses (and
// recover), and fit from the sliders. Saves a screenshot.
//
//   node tools/check-explorer.js <app url> <expected.json> <screenshot folder>
//
// expected.json comes from tools/explorer-expected.R: the summary the
// app must print at its first values and after the move it names.
// Needs playwright-core (from the npm registry) and Chromium (CHROMIUM,
// by default /usr/bin/chromium).

const fs = require("fs");
const path = require("path");
const { chromium } = require("playwright-core");

const [url, expectedFile, shotsArg] = process.argv.slice(2);
if (!url || !expectedFile || !shotsArg) {
  console.error("usage: node tools/check-explorer.js <app url> <expected.json> <screenshot folder>");
  process.exit(2);
}
const expected = JSON.parse(fs.readFileSync(expectedFile, "utf8"));
const shots = path.resolve(shotsArg);
fs.mkdirSync(shots, { recursive: true });

(async () => {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox"],
  });
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  const problems = [];
  page.on("pageerror", (error) => problems.push(`JavaScript error: ${error.message}`));
  // Debian's shiny leaves out strftime, which shiny's sliders load for
  // dates alone; that one missing file is reported, not counted.
  const missing = (url) => /\/strftime-[0-9.]+\/strftime-min\.js$/.test(url);
  page.on("response", (response) => {
    if (response.status() >= 400 && !missing(response.url())) {
      problems.push(`${response.status()} for ${response.url()}`);
    } else if (response.status() >= 400) {
      console.log(`note: ${response.url()} is not there (Debian's shiny leaves it out)`);
    }
  });
  page.on("requestfailed", (request) => {
    if (!missing(request.url())) problems.push(`no answer for ${request.url()}`);
  });
  page.on("console", (message) => {
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) {
      problems.push(`console error: ${message.text()}`);
    }
  });
  const summary = () => page.$eval("#summary", (element) => element.textContent);
  // Waits until the summary reads `text`, or says what it read instead.
  const summaryReads = async (text, what) => {
    try {
      await page.waitForFunction(
        (wanted) => document.querySelector("#summary")?.textContent === wanted, text,
        { timeout: 20000 });
    } catch (error) {
      problems.push(`${what}: the app printed\n${await summary()}\nwhere spot_predict() gives\n${text}`);
    }
  };

  // Shiny may take a while to start on a loaded machine.
  for (let attempt = 0; ; attempt++) {
    try {
      await page.goto(url, { waitUntil: "load" });
      break;
    } catch (error) {
      if (attempt >= 60) throw error;
      await page.waitForTimeout(1000);
    }
  }
  await summaryReads(expected.initial, "at the first values");

  // Moving a slider, as the widget moves when it is dragged.
  await page.evaluate(([name, value]) => {
    $(`#${name}`).data("ionRangeSlider").update({ from: value });
  }, [expected.moved.name, expected.moved.value]);
  await summaryReads(expected.moved.summary, `after moving ${expected.moved.name}`);
  const drawn = await page.$eval("#views img", (image) => image.naturalWidth);
  if (!(drawn > 0)) problems.push("the figures were not drawn");
  await page.screenshot({ path: path.join(shots, "explorer.png"), fullPage: true });

  // A value the model refuses shows why, and the app goes on.
  await page.evaluate(() => Shiny.setInputValue("boundary", -1));
  try {
    await page.waitForFunction(() => {
      const shown = document.querySelector("#summary.shiny-output-error");
      return shown && shown.textContent.includes("`boundary` must be");
    }, null, { timeout: 20000 });
  } catch (error) {
    problems.push(`a boundary of -1 did not show the reason: ${await summary()}`);
  }
  await page.evaluate(([value]) => Shiny.setInputValue("boundary", value), [expected.boundary]);
  await summaryReads(expected.moved.summary, "after the refused value was put back");

  // Fitting from the sliders moves them to the estimates.
  await page.click("#fit");
  try {
    await page.waitForFunction(
      () => [...document.querySelectorAll(".shiny-notification")]
        .some((note) => note.textContent.includes("Fitted: log-likelihood")),
      null, { timeout: 60000 });
  } catch (error) {
    problems.push("fitting from the sliders did not finish");
  }
  const boundary = await page.$eval("#boundary", (element) => Number(element.value));
  if (!(boundary > 0) || boundary === expected.boundary) {
    problems.push(`the fit did not move the boundary's slider (it reads ${boundary})`);
  }

  await browser.close();
  console.log(`explorer: ${problems.length} problems; screenshot in ${shots}`);
  if (problems.length > 0) {
    for (const problem of problems) console.log(`  ${problem}`);
    process.exit(1);
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
