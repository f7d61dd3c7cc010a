// Accessibility: axe-core finds no serious or critical problem in either theme or with the
// settings dialog open, and every control can be reached and worked from the keyboard.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPage, seriousViolations, startHarness, type Harness } from "./harness";


let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});


describe("axe", () => {
  it.each(["light", "dark"] as const)("%s theme: page, open language list, settings dialog", async (theme) => {
    const { page, close } = await openPage(h, { storage: { "fernsift-theme": theme, "fernsift-custom-raw-extensions": '["x3f"]' } });
    expect(await seriousViolations(page)).toEqual([]);

    // A chosen path as the workflow writes it: accent colour, count in parentheses.
    await page.evaluate(() => {
      const text = document.getElementById("source-path-display")!;
      text.classList.add("has-path");
      text.textContent = "/home/me/Pictures/picks  (1,234 files)";
    });
    await page.waitForFunction(() => document.getElementById("source-drop-zone")!.getAttribute("aria-label")!.includes("picks"));
    expect(await seriousViolations(page)).toEqual([]);

    await page.click("#lang-btn");
    expect(await seriousViolations(page)).toEqual([]);
    await page.keyboard.press("Escape");

    await page.click("#settings-btn");
    await page.fill("#ext-add-input", "arw");
    await page.click("#ext-add-btn");
    expect(await page.isVisible("#ext-add-error")).toBe(true);
    expect(await seriousViolations(page)).toEqual([]);
    await close();
  });
});

/** Tabs through the page and answers a description of each element that took focus. */
async function tabOrder(page: Page, max = 80): Promise<string[]> {
  const seen: string[] = [];
  for (let i = 0; i < max; i++) {
    await page.keyboard.press("Tab");
    const id = await page.evaluate(() => {
      const el = document.activeElement as HTMLElement | null;
      if (!el || el === document.body) return "";
      return el.id || `${el.tagName.toLowerCase()}.${el.className}[${el.getAttribute("data-theme") ?? el.getAttribute("data-lang") ?? (el as HTMLInputElement).value ?? ""}]`;
    });
    if (seen.includes(id)) break;
    seen.push(id);
  }
  return seen;
}

describe("keyboard", () => {
  it("reaches every control of the page, one per radio group", async () => {
    const { page, close } = await openPage(h);
    const order = await tabOrder(page);
    // Radio groups take one tab stop (arrows move inside); the start button is disabled.
    expect(order.filter((id) => id !== "")).toEqual([
      "lang-btn",
      "button.theme-btn active[auto]",
      "button.theme-btn[light]",
      "button.theme-btn[dark]",
      "settings-btn",
      "input.[jpeg]",
      "source-drop-zone",
      "target-drop-zone",
      "target-include-subfolders",
      "output-drop-zone",
      "input.[normal]",
      "input.[copy]",
      "copy-sidecar-xmp",
      "copy-shot-files",
      "input.[skip]",
    ]);
    await close();
  });

  it("reaches and works every control of the settings dialog, and keeps focus inside it", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-custom-raw-extensions": '["x3f"]' } });
    await page.focus("#settings-btn");
    await page.keyboard.press("Enter");
    const order = await tabOrder(page, 20);
    expect(order).toEqual(expect.arrayContaining(["settings-dialog-close", "parallel-count-slider", "button.ext-tag-remove[]", "ext-add-input", "ext-add-btn"]));
    expect(order.every((id) => !["settings-btn", "lang-btn", "source-drop-zone"].includes(id))).toBe(true);

    await page.focus("#ext-add-input");
    await page.keyboard.type("iiq");
    await page.keyboard.press("Enter");
    expect(await page.$$eval(".ext-tag", (ts) => ts.map((t) => t.getAttribute("data-ext")))).toEqual(["x3f", "iiq"]);
    await page.focus('.ext-tag-remove[data-ext="x3f"]');
    await page.keyboard.press("Space");
    expect(await page.$$eval(".ext-tag", (ts) => ts.map((t) => t.getAttribute("data-ext")))).toEqual(["iiq"]);

    await page.focus("#settings-dialog-close");
    await page.keyboard.press("Enter");
    expect(await page.evaluate(() => (document.getElementById("settings-dialog") as HTMLDialogElement).open)).toBe(false);
    await close();
  });

  it("works the theme buttons and the language list", async () => {
    const { page, close } = await openPage(h);
    await page.focus('.theme-btn[data-theme="dark"]');
    await page.keyboard.press("Space");
    expect(await page.getAttribute("html", "data-theme")).toBe("dark");

    await page.focus("#lang-btn");
    await page.keyboard.press("Enter");
    expect(await page.isVisible("#lang-dropdown")).toBe(true);
    // The list opens with the current language focused; arrows move, Enter picks.
    expect(await page.evaluate(() => (document.activeElement as HTMLElement).dataset.lang)).toBe("en");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    expect(await page.getAttribute("html", "lang")).toBe("zh-TW");
    expect(await page.isHidden("#lang-dropdown")).toBe(true);
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("lang-btn");

    // Tabbing out of the open list closes it and goes on to the theme buttons.
    await page.keyboard.press("Enter");
    await page.keyboard.press("End");
    expect(await page.evaluate(() => (document.activeElement as HTMLElement).dataset.lang)).toBe("fr");
    await page.keyboard.press("Tab");
    expect(await page.isHidden("#lang-dropdown")).toBe(true);
    expect(await page.evaluate(() => (document.activeElement as HTMLElement).dataset.theme)).toBe("auto");
    await close();
  });
});
