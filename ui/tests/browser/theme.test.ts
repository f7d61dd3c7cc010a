// The colour theme: chosen before the first paint, the three header buttons, and following the
// system scheme only while "auto" is chosen.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { contextFor, DIST_DIR, inlineScripts, openPage, seedStorage, startHarness, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const DARK_BG = "rgb(17, 24, 39)";
const LIGHT_BG = "rgb(243, 244, 246)";

describe("built page", () => {
  it("holds one classic inline script (the theme script the shell hashes), then the module and the stylesheet", () => {
    const html = readFileSync(join(DIST_DIR, "index.html"), "utf8");
    const scripts = inlineScripts(html);
    expect(scripts).toHaveLength(1);
    expect(scripts[0]).toContain("fernsift-theme");
    expect(html).not.toMatch(/<script[^>]*type="module"[^>]*>[^<]/);
    const head = html.slice(0, html.indexOf("</head>"));
    const order = [...head.matchAll(/<script>|<script type="module"[^>]*src="(\/assets\/index-[\w-]+\.js)"|<link rel="stylesheet"[^>]*href="(\/assets\/index-[\w-]+\.css)"/g)].map((m) => m[1] ?? m[2] ?? "inline");
    expect(order).toHaveLength(3);
    expect(order[0]).toBe("inline");
    expect(order[1]).toMatch(/\.js$/);
    expect(order[2]).toMatch(/\.css$/);
    for (const asset of order.slice(1)) expect(existsSync(join(DIST_DIR, asset))).toBe(true);
  });
});

describe("theme before the script module runs", () => {
  // With the module blocked only the inline script can have set the theme, so what is seen is
  // exactly what the first frame is painted with.
  it.each([
    ["nothing stored, dark system", "dark", undefined, "dark", DARK_BG],
    ["nothing stored, light system", "light", undefined, "light", LIGHT_BG],
    ["light stored, dark system", "dark", "light", "light", LIGHT_BG],
    ["dark stored, light system", "light", "dark", "dark", DARK_BG],
    ["auto stored, dark system", "dark", "auto", "dark", DARK_BG],
    ["unknown value stored, dark system", "dark", "sepia", "dark", DARK_BG],
  ] as const)("%s", async (_name, colorScheme, stored, theme, background) => {
    const context = await contextFor(h, { colorScheme: "no-preference", viewport: { width: 621, height: 400 } });
    await context.route(/\/assets\/.*\.js$/, (route) => route.abort());
    const page = await context.newPage();
    await page.emulateMedia({ colorScheme });
    await seedStorage(h, page, stored ? { "fernsift-theme": stored } : {});
    const errors: string[] = [];
    page.on("console", (m) => {
      if (m.type() === "error" && !m.text().includes("net::ERR_FAILED")) errors.push(m.text());
    });
    await page.goto(h.server.url);
    expect(await page.getAttribute("html", "data-theme")).toBe(theme);
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(background);
    expect(errors, "the inline script runs under the page's CSP").toEqual([]);
    await page.close();
  });
});

describe("theme buttons", () => {
  it("mark the stored choice and store a click", async () => {
    const { page, problems, close } = await openPage(h, { colorScheme: "dark", storage: { "fernsift-theme": "light" } });
    const pressed = () =>
      page.$$eval(".theme-btn", (bs) => bs.map((b) => `${b.getAttribute("data-theme")}:${b.getAttribute("aria-pressed")}:${b.classList.contains("active")}`));
    expect(await pressed()).toEqual(["auto:false:false", "light:true:true", "dark:false:false"]);

    await page.click('.theme-btn[data-theme="dark"]');
    expect(await page.getAttribute("html", "data-theme")).toBe("dark");
    expect(await pressed()).toEqual(["auto:false:false", "light:false:false", "dark:true:true"]);
    expect(await page.evaluate(() => localStorage.getItem("fernsift-theme"))).toBe("dark");

    await page.click('.theme-btn[data-theme="auto"]');
    expect(await page.getAttribute("html", "data-theme")).toBe("dark");

    await page.reload();
    expect(await page.getAttribute("html", "data-theme")).toBe("dark");
    expect(await pressed()).toEqual(["auto:true:true", "light:false:false", "dark:false:false"]);
    expect(problems).toEqual([]);
    await close();
  });

  it.each([
    ["auto", ["dark", "light", "dark"]],
    ["light", ["light", "light", "light"]],
    ["dark", ["dark", "dark", "dark"]],
  ] as const)("with %s stored, a system scheme change gives %j", async (stored, seen) => {
    const { page, close } = await openPage(h, { colorScheme: "dark", storage: { "fernsift-theme": stored } });
    const themes = [await page.getAttribute("html", "data-theme")];
    for (const [step, scheme] of (["light", "dark"] as const).entries()) {
      await page.emulateMedia({ colorScheme: scheme });
      // The change event is delivered with a rendering update: wait for the query to flip, then
      // for the theme we expect, or (when none is expected) for a few frames to pass.
      await page.waitForFunction((dark) => matchMedia("(prefers-color-scheme: dark)").matches === dark, scheme === "dark");
      await page
        .waitForFunction((t) => document.documentElement.getAttribute("data-theme") === t, seen[step + 1], { timeout: 2000 })
        .catch(() => undefined);
      await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
      themes.push(await page.getAttribute("html", "data-theme"));
    }
    expect(themes).toEqual(seen);
    await close();
  });
});
