// The colour theme: chosen before the first paint, the three header buttons, and following the
// system scheme only while "auto" is chosen.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { contextFor, openPage, seedStorage, startHarness, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const DARK_BG = "rgb(17, 24, 39)";
const LIGHT_BG = "rgb(243, 244, 246)";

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
    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForTimeout(50);
    themes.push(await page.getAttribute("html", "data-theme"));
    await page.emulateMedia({ colorScheme: "dark" });
    await page.waitForTimeout(50);
    themes.push(await page.getAttribute("html", "data-theme"));
    expect(themes).toEqual(seen);
    await close();
  });
});
