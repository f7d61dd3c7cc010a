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
      bodyOrder: ["app-header", "settings-dialog", "candidate-dialog", "error-banner", "announcer", "main-content", "action-bar", "app-footer", "progress-dialog"],
      headerHeight: 52,
    });
    await close();
  });
});

/**
 * Texts cut short: an element that clips or ellipsises its own text while the text needs more
 * room, and a field whose placeholder is wider than the field's text box. Only what is shown
 * counts (elements with no box are skipped).
 */
function cutTexts(page: Page) {
  return page.evaluate(() => {
    const out: string[] = [];
    const canvas = document.createElement("canvas").getContext("2d")!;
    const name = (el: Element) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""}.${el.className}`;
    for (const el of document.querySelectorAll<HTMLElement>("body *")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const style = getComputedStyle(el);
      if (el instanceof HTMLInputElement && el.placeholder && el.value === "") {
        canvas.font = style.font;
        const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        const need = canvas.measureText(el.placeholder).width;
        if (need > room + 0.5) out.push(`${name(el)} placeholder "${el.placeholder}" needs ${need.toFixed(0)} px, has ${room.toFixed(0)}`);
        continue;
      }
      const ownText = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim() !== "");
      if (!ownText) continue;
      const clips = style.overflowX !== "visible" || style.textOverflow === "ellipsis";
      if (clips && el.scrollWidth > el.clientWidth + 1) out.push(`${name(el)} "${el.textContent!.trim()}" cut: ${el.scrollWidth} > ${el.clientWidth}`);
      // A one-line text that runs out of its parent is cut by whatever clips further up.
      if (style.whiteSpace === "nowrap" && el.parentElement) {
        const p = el.parentElement.getBoundingClientRect();
        if (r.right > p.right + 1 || r.left < p.left - 1) out.push(`${name(el)} "${el.textContent!.trim()}" runs out of its parent`);
      }
    }
    return out;
  });
}

// Japanese script in a page that is not Japanese: kana anywhere; Han ideographs outside Chinese
// and Japanese. The language list names each language in its own script and is left out.
function foreignScript(page: Page, code: string) {
  return page.evaluate((code) => {
    const kana = /[\u3040-\u30ff\u31f0-\u31ff\uff66-\uff9f]/u;
    const han = /\p{Script=Han}/u;
    const texts: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const parent = n.parentElement!;
      if (parent.closest(".lang-option, script, style")) continue;
      if (!parent.checkVisibility()) continue;
      texts.push(n.textContent!);
    }
    for (const el of document.querySelectorAll<HTMLElement>("[aria-label], [placeholder], [title]")) {
      if (el.closest(".lang-option")) continue;
      texts.push(el.getAttribute("aria-label") ?? "", el.getAttribute("placeholder") ?? "", el.getAttribute("title") ?? "");
    }
    return texts.filter((t) => (code !== "ja" && kana.test(t)) || (!["ja", "zh-CN", "zh-TW"].includes(code) && han.test(t)));
  }, code);
}

describe("every language at both window sizes", () => {
  it.each(SIZES)("no text or hint is cut and no Japanese shows outside Japanese at %o", async (viewport) => {
    const { page, problems, close } = await openPage(h, { viewport });
    const size = `${viewport.width}x${viewport.height}`;
    for (const code of LANGUAGE_CODES) {
      await page.click("#lang-btn");
      await page.click(`.lang-option[data-lang="${code}"]`);
      // The match section's controls as they stand after a matching, with the list open.
      await page.evaluate(() => {
        document.getElementById("match-section")!.style.display = "";
        document.getElementById("match-detail")!.hidden = false;
      });
      expect(await cutTexts(page), `${code} ${size}`).toEqual([]);
      expect(await foreignScript(page, code), `${code} ${size}`).toEqual([]);
      await page.screenshot({ path: artifactPath(`language-${code}-${size}.png`) });
      await page.click("#settings-btn");
      expect(await cutTexts(page), `${code} ${size} settings`).toEqual([]);
      expect(await foreignScript(page, code), `${code} ${size} settings`).toEqual([]);
      await page.screenshot({ path: artifactPath(`language-${code}-${size}-settings.png`) });
      await page.keyboard.press("Escape");
      await page.evaluate(() => {
        document.getElementById("match-section")!.style.display = "none";
        document.getElementById("match-detail")!.hidden = true;
      });
    }
    expect(problems).toEqual([]);
    await close();
  });
});
