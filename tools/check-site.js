// Loads every page of the built website in headless Chromium and fails
// when a page does not load, has a JavaScript error, or links to a page
// or file of the site that is not there. Saves screenshots of the home
// page and of one reference page.
//
//   node tools/check-site.js <site folder> <screenshot folder>
//
// It needs playwright-core (from the npm registry) and Chromium
// (CHROMIUM, by default /usr/bin/chromium). The site is served over HTTP
// from a local server. Its pages also load libraries from public CDNs
// (jQuery, Bootstrap, Font Awesome, clipboard.js, headroom.js, mark.js,
// MathJax); the check
// runs without the Internet, so it serves each from the copy that the npm
// registry publishes of the same version, installed next to
// playwright-core, and the browser checks every one against the integrity
// hash that the page gives. A request to any other outside host fails the
// check.

const fs = require("fs");
const http = require("http");
const path = require("path");
const { chromium } = require("playwright-core");

const [siteArg, shotsArg] = process.argv.slice(2);
if (!siteArg || !shotsArg) {
  console.error("usage: node tools/check-site.js <site folder> <screenshot folder>");
  process.exit(2);
}
const site = path.resolve(siteArg);
const shots = path.resolve(shotsArg);
fs.mkdirSync(shots, { recursive: true });

// CDN paths and the npm packages' files that hold the same bytes.
const modules = path.resolve(path.dirname(require.resolve("playwright-core/package.json")), "..");
const fromNpm = [
  [/^https:\/\/cdnjs\.cloudflare\.com\/ajax\/libs\/font-awesome\/5\.12\.1\/(.*)$/,
   "@fortawesome/fontawesome-free/$1"],
  [/^https:\/\/cdnjs\.cloudflare\.com\/ajax\/libs\/clipboard\.js\/2\.0\.6\/(.*)$/,
   "clipboard/dist/$1"],
  [/^https:\/\/cdnjs\.cloudflare\.com\/ajax\/libs\/headroom\/0\.11\.0\/(.*)$/,
   "headroom.js/dist/$1"],
  [/^https:\/\/cdnjs\.cloudflare\.com\/ajax\/libs\/mark\.js\/8\.11\.1\/(.*)$/,
   "mark.js/dist/$1"],
  [/^https:\/\/cdnjs\.cloudflare\.com\/ajax\/libs\/mathjax\/2\.7\.5\/(.*)$/, "mathjax/$1"],
  [/^https:\/\/cdnjs\.cloudflare\.com\/ajax\/libs\/jquery\/3\.4\.1\/(.*)$/, "jquery/dist/$1"],
  [/^https:\/\/cdnjs\.cloudflare\.com\/ajax\/libs\/twitter-bootstrap\/3\.4\.1\/(.*)$/,
   "bootstrap/dist/$1"],
];
const types = {
  ".html": "text/html", ".js": "application/javascript", ".css": "text/css",
  ".json": "application/json", ".png": "image/png", ".svg": "image/svg+xml",
  ".woff": "font/woff", ".woff2": "font/woff2", ".ttf": "font/ttf", ".eot": "application/vnd.ms-fontobject",
  ".xml": "application/xml", ".txt": "text/plain",
};
const typeOf = (file) => types[path.extname(file).toLowerCase()] || "application/octet-stream";

function pagesUnder(folder) {
  return fs.readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) return pagesUnder(full);
    return entry.name.endsWith(".html") ? [full] : [];
  });
}

function fileFor(urlPath) {
  let relative = decodeURIComponent(urlPath.split(/[?#]/)[0]).replace(/^\/+/, "");
  let file = path.join(site, relative);
  if (!file.startsWith(site)) return null;
  if (fs.existsSync(file) && fs.statSync(file).isDirectory()) file = path.join(file, "index.html");
  return fs.existsSync(file) ? file : null;
}

const server = http.createServer((request, response) => {
  const file = fileFor(new URL(request.url, "http://localhost").pathname);
  if (!file) {
    response.writeHead(404);
    response.end("not found");
    return;
  }
  response.writeHead(200, { "Content-Type": typeOf(file) });
  fs.createReadStream(file).pipe(response);
});

(async () => {
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox"],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const problems = [];
  await context.route("**/*", async (route) => {
    const url = route.request().url();
    if (url.startsWith(origin)) return route.continue();
    // A query (MathJax's ?V=2.7.5) names the same file.
    const bare = url.split(/[?#]/)[0];
    for (const [pattern, target] of fromNpm) {
      if (pattern.test(bare)) {
        const file = path.join(modules, bare.replace(pattern, target));
        if (fs.existsSync(file)) {
          return route.fulfill({
            status: 200, body: fs.readFileSync(file), contentType: typeOf(file),
            headers: { "Access-Control-Allow-Origin": "*" },
          });
        }
      }
    }
    problems.push(`a page asked for ${url}, which the check has no copy of`);
    return route.abort();
  });

  const pages = pagesUnder(site).map((file) => path.relative(site, file).split(path.sep).join("/"));
  const links = new Set();
  for (const page of pages) {
    const tab = await context.newPage();
    const say = (what) => problems.push(`${page}: ${what}`);
    tab.on("pageerror", (error) => say(`JavaScript error: ${error.message}`));
    tab.on("console", (message) => {
      if (message.type() === "error") say(`console error: ${message.text()}`);
    });
    tab.on("response", (response) => {
      if (response.url().startsWith(origin) && response.status() >= 400) {
        say(`${response.status()} for ${response.url().slice(origin.length)}`);
      }
    });
    const answer = await tab.goto(`${origin}/${page}`, { waitUntil: "load" });
    if (!answer || !answer.ok()) say(`did not load (${answer ? answer.status() : "no answer"})`);
    // Give the pages' scripts (MathJax, the table of contents) time to run.
    await tab.waitForTimeout(150);
    const hrefs = await tab.$$eval("a[href]", (anchors) => anchors.map((a) => a.href));
    for (const href of hrefs) {
      if (href.startsWith(origin)) links.add(`${page}\t${href.slice(origin.length)}`);
    }
    if (page === "index.html" || page === "reference/spot_fit.html") {
      const name = page === "index.html" ? "site-home.png" : "site-reference-spot_fit.png";
      await tab.screenshot({ path: path.join(shots, name), fullPage: true });
    }
    await tab.close();
  }
  let broken = 0;
  for (const link of links) {
    const [page, target] = link.split("\t");
    if (!fileFor(target)) {
      broken += 1;
      problems.push(`${page}: broken link to ${target}`);
    }
  }
  await browser.close();
  server.close();
  console.log(`site: ${pages.length} pages loaded in Chromium, ${links.size} internal links ` +
              `checked, ${broken} broken, ${problems.length} problems; screenshots in ${shots}`);
  if (problems.length > 0) {
    for (const problem of problems.slice(0, 40)) console.log(`  ${problem}`);
    process.exit(1);
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
