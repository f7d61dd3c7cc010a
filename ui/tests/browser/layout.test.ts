// Layout at the window sizes the app is used at: screenshots of both themes (kept in
// test-artifacts/ for a person to look at), the narrow-window rules, and long paths.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { LANGUAGE_CODES } from "../../src/i18n/types";
import { artifactPath, openPage, startHarness, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const SIZES = [
  { width: 620, height: 860 },
  { width: 520, height: 500 },
] as const;

/** Elements wider than the window, or sticking out of it to the right. */
function overflowing(page: Page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const out: string[] = [];
    if (document.documentElement.scrollWidth > width) out.push(`page scrolls to ${document.documentElement.scrollWidth}`);
    for (const el of document.querySelectorAll<HTMLElement>("body *")) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.right > width + 0.5) out.push(`${el.tagName.toLowerCase()}.${el.className} right=${r.right}`);
    }
    // The header's two groups must not run into each other either.
    const left = document.querySelector(".header-left")!;
    const right = document.querySelector(".header-right")!.getBoundingClientRect();
    const leftEnd = Math.max(...[...left.children].map((c) => c.getBoundingClientRect().right));
    if (leftEnd > right.left) out.push(`header groups overlap: ${leftEnd} > ${right.left}`);
    return out;
  });
}

describe("screenshots", () => {
  it.each(["light", "dark"] as const)("%s theme at both sizes, page and settings dialog", async (theme) => {
    for (const viewport of SIZES) {
      const { page, problems, close } = await openPage(h, {
        viewport,
        colorScheme: theme,
        storage: { "fernsift-custom-raw-extensions": '["x3f","iiq"]' },
      });
      const size = `${viewport.width}x${viewport.height}`;
      await page.screenshot({ path: artifactPath(`page-${theme}-${size}.png`) });
      await page.click("#lang-btn");
      await page.screenshot({ path: artifactPath(`lang-list-${theme}-${size}.png`) });
      await page.keyboard.press("Escape");
      await page.click("#settings-btn");
      await page.fill("#ext-add-input", ".NEF");
      await page.click("#ext-add-btn");
      await page.screenshot({ path: artifactPath(`settings-${theme}-${size}.png`) });
      expect(problems).toEqual([]);
      await close();
    }
  });
});

describe("narrow windows", () => {
  it.each([
    [620, "8px 10px", "12px 14px"],
    [600, "6px 8px", "10px 12px"],
    [520, "6px 8px", "10px 12px"],
  ])("at %d px the content and card paddings are %s and %s", async (width, mainPadding, cardPadding) => {
    const { page, close } = await openPage(h, { viewport: { width, height: 700 } });
    expect(await page.$eval(".main-content", (e) => getComputedStyle(e).padding)).toBe(mainPadding);
    expect(await page.$eval(".card", (e) => getComputedStyle(e).padding)).toBe(cardPadding);
    await close();
  });

  it("nothing overflows sideways at 520 px in any language", async () => {
    const { page, close } = await openPage(h, { viewport: { width: 520, height: 500 } });
    for (const code of LANGUAGE_CODES) {
      await page.click("#lang-btn");
      await page.click(`.lang-option[data-lang="${code}"]`);
      expect(await overflowing(page), code).toEqual([]);
      await page.screenshot({ path: artifactPath(`page-${code}-520x500.png`) });
    }
    await close();
  });

  it("a long path stays on one line, ends in an ellipsis and does not widen its card", async () => {
    const { page, close } = await openPage(h, { viewport: { width: 520, height: 500 } });
    const facts = await page.evaluate(() => {
      const text = document.getElementById("target-path-display")!;
      const zone = document.getElementById("target-drop-zone")!;
      const shortHeight = zone.getBoundingClientRect().height;
      text.classList.add("has-path");
      text.textContent = "/home/photographer/Pictures/2026/" + "very-long-folder-name/".repeat(20) + "  (12,345 files)";
      const card = zone.closest(".card")!;
      const style = getComputedStyle(text);
      return {
        shortHeight,
        zoneHeight: zone.getBoundingClientRect().height,
        zoneRight: zone.getBoundingClientRect().right,
        cardRight: card.getBoundingClientRect().right,
        ellipsis: style.textOverflow,
        clipped: text.scrollWidth > text.clientWidth,
        colour: style.color,
        accent: getComputedStyle(document.documentElement).getPropertyValue("--accent-text").trim(),
      };
    });
    expect(facts.zoneHeight).toBe(facts.shortHeight);
    expect(facts.zoneHeight).toBeGreaterThanOrEqual(34);
    expect(facts.zoneRight).toBeLessThanOrEqual(facts.cardRight);
    expect(facts.ellipsis).toBe("ellipsis");
    expect(facts.clipped).toBe(true);
    expect(facts.colour).toBe(facts.accent === "#60a5fa" ? "rgb(96, 165, 250)" : "rgb(37, 99, 235)");
    expect(await overflowing(page)).toEqual([]);
    await close();
  });
});

describe("markup states", () => {
  it("starts with the hidden parts hidden and the controls in their initial state", async () => {
    const { page, close } = await openPage(h);
    const state = await page.evaluate(() => {
      const $ = (id: string) => document.getElementById(id)!;
      const checked = (name: string) => (document.querySelector(`input[name="${name}"]:checked`) as HTMLInputElement).value;
      return {
        banner: getComputedStyle($("error-banner")).display,
        match: getComputedStyle($("match-section")).display,
        targetType: getComputedStyle($("target-type-section")).display,
        extError: getComputedStyle($("ext-add-error")).display,
        detail: getComputedStyle($("match-detail")).display,
        dropdown: getComputedStyle($("lang-dropdown")).display,
        radios: ["source-type", "target-type", "verify-mode", "operation-mode", "conflict-mode"].map(checked),
        boxes: ["target-include-subfolders", "copy-sidecar-xmp", "header-check-all"].map((id) => ($(id) as HTMLInputElement).checked),
        copyDisabled: ($("copy-btn") as HTMLButtonElement).disabled,
        cards: [...document.querySelectorAll("main > section.card")].map((s) => s.id || s.getAttribute("aria-labelledby")),
        bodyOrder: [...document.body.children].map((e) => e.id || e.className),
        headerHeight: $("lang-btn").closest("header")!.getBoundingClientRect().height,
      };
    });
    expect(state).toEqual({
      banner: "none",
      match: "none",
      targetType: "none",
      extError: "none",
      detail: "none",
      dropdown: "none",
      radios: ["jpeg", "raw", "normal", "copy", "skip"],
      boxes: [false, false, false],
      copyDisabled: true,
      cards: ["step1-title", "step2-title", "match-section", "step3-title"],
      bodyOrder: ["app-header", "settings-dialog", "error-banner", "main-content", "app-footer", "progress-dialog"],
      headerHeight: 52,
    });
    await close();
  });
});
