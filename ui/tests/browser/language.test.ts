// Languages: the start-up choice, the header switcher, and every translated text following it.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { DISPLAY_NAMES, TEXTS } from "../../src/i18n/texts";
import { LANGUAGE_CODES, type LanguageCode } from "../../src/i18n/types";
import { openPage, startHarness, type Harness } from "./harness";
import { projectVersion } from "../../version";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

function expected(code: LanguageCode, key: string): string {
  return TEXTS[code][key] ?? TEXTS.en[key] ?? TEXTS.ja[key] ?? key;
}

/** Every translated attribute on the page as [kind, key, shown text]. */
function shownTexts(page: Page) {
  return page.evaluate(() => {
    const out: [string, string, string, string][] = [];
    for (const el of document.querySelectorAll<HTMLElement>("[data-i18n]")) out.push(["text", el.dataset.i18n!, el.textContent ?? "", el.id]);
    for (const el of document.querySelectorAll<HTMLElement>("[data-i18n-aria-label]")) out.push(["aria", el.dataset.i18nAriaLabel!, el.getAttribute("aria-label") ?? "", el.id]);
    for (const el of document.querySelectorAll<HTMLElement>("[data-i18n-placeholder]")) out.push(["placeholder", el.dataset.i18nPlaceholder!, el.getAttribute("placeholder") ?? "", el.id]);
    for (const el of document.querySelectorAll<HTMLElement>("[data-i18n-title]")) out.push(["title", el.dataset.i18nTitle!, el.title, el.id]);
    return out;
  });
}

async function expectPageIn(page: Page, code: LanguageCode) {
  const shown = await shownTexts(page);
  expect(shown.length).toBeGreaterThan(60);
  for (const [kind, key, text, id] of shown) {
    // Controls whose label differs from what they show are named "label: shown text".
    const shows: Record<string, string> = {
      "lang-btn": DISPLAY_NAMES[code],
      "source-drop-zone": expected(code, "step1.placeholder.folder"),
      "target-drop-zone": expected(code, "step2.placeholder"),
      "output-drop-zone": expected(code, "step3.output.placeholder"),
    };
    const want = kind === "aria" && id in shows ? `${expected(code, key)}: ${shows[id]}` : expected(code, key);
    expect(text, `${code} ${kind} ${key}`).toBe(want);
  }
  expect(await page.getAttribute("html", "lang")).toBe(code);
  expect(await page.textContent("#lang-current-name")).toBe(DISPLAY_NAMES[code]);
  expect(await page.$$eval(".lang-option.active", (os) => os.map((o) => o.getAttribute("data-lang")))).toEqual([code]);
  expect(await page.textContent("#copy-btn")).toBe(expected(code, "action.select_files"));
  expect(await page.textContent("#source-path-display")).toBe(expected(code, "step1.placeholder.folder"));
  expect(await page.textContent("#output-path-display")).toBe(expected(code, "step3.output.placeholder"));
}

async function pickLanguage(page: Page, code: LanguageCode) {
  await page.click("#lang-btn");
  await page.click(`.lang-option[data-lang="${code}"]`);
}

describe("start-up language", () => {
  it.each([
    ["ja-JP", undefined, "ja"],
    ["zh-HK", undefined, "zh-TW"],
    ["zh-SG", undefined, "zh-CN"],
    ["ko-KR", undefined, "ko"],
    ["pt-BR", undefined, "en"],
    ["fr-FR", "de", "fr"],
    ["ja-JP", "es", "es"],
  ] as const)("web view %s with %s stored starts in %s", async (locale, stored, code) => {
    const { page, problems, close } = await openPage(h, { locale, storage: stored ? { "fernsift-lang": stored } : undefined });
    await expectPageIn(page, code);
    expect(problems).toEqual([]);
    await close();
  });
});

describe("language switcher", () => {
  it("re-applies every text in each language and remembers the choice", async () => {
    const { page, problems, close } = await openPage(h, { locale: "en-US" });
    await expectPageIn(page, "en");
    // The hint's tooltip and the extension field's name are English too.
    expect(await page.getAttribute(".settings-section p[data-i18n-title]", "title")).toBe(TEXTS.en["settings.perf.hint_title"]);
    expect(await page.getAttribute("#ext-add-input", "aria-label")).toBe("Extension to add");

    for (const code of [...LANGUAGE_CODES.filter((c) => c !== "en"), "en" as const]) {
      await pickLanguage(page, code);
      expect(await page.isHidden("#lang-dropdown")).toBe(true);
      expect(await page.getAttribute("#lang-btn", "aria-expanded")).toBe("false");
      await expectPageIn(page, code);
      expect(await page.evaluate(() => localStorage.getItem("fernsift-lang"))).toBe(code);
    }

    await pickLanguage(page, "ko");
    await page.reload();
    await page.waitForFunction(() => document.getElementById("copy-btn")?.textContent !== "");
    await expectPageIn(page, "ko");
    expect(problems).toEqual([]);
    await close();
  });

  it("names a drop zone after the path it shows, whenever the path text changes", async () => {
    const { page, close } = await openPage(h);
    await page.evaluate(() => {
      const text = document.getElementById("target-path-display")!;
      text.textContent = "/photos/2026 <picks>  (1,234 files)";
    });
    await page.waitForFunction(() => document.getElementById("target-drop-zone")!.getAttribute("aria-label")!.includes("/photos"));
    expect(await page.getAttribute("#target-drop-zone", "aria-label")).toBe(
      "Click or drop to choose the folder to search: /photos/2026 <picks> (1,234 files)",
    );
    await page.click("#lang-btn");
    await page.click('.lang-option[data-lang="ja"]');
    expect(await page.getAttribute("#target-drop-zone", "aria-label")).toBe(
      "抽出元フォルダをクリックまたはドロップして選択: " + TEXTS.ja["step2.placeholder"],
    );
    await close();
  });

  it("opens and closes the list with the button, an outside click and Escape", async () => {
    const { page, close } = await openPage(h);
    const state = async () => [await page.isVisible("#lang-dropdown"), await page.getAttribute("#lang-btn", "aria-expanded")];
    expect(await state()).toEqual([false, "false"]);
    await page.click("#lang-btn");
    expect(await state()).toEqual([true, "true"]);
    await page.click("#lang-btn");
    expect(await state()).toEqual([false, "false"]);
    await page.click("#lang-btn");
    await page.click("main", { position: { x: 5, y: 5 } });
    expect(await state()).toEqual([false, "false"]);
    await page.click("#lang-btn");
    await page.keyboard.press("Escape");
    expect(await state()).toEqual([false, "false"]);
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("lang-btn");
    // The language did not change on the way.
    expect(await page.getAttribute("html", "lang")).toBe("en");
    await close();
  });

  it("ignores an option whose code is not one of ours", async () => {
    const { page, close } = await openPage(h);
    await page.evaluate(() => {
      const bogus = document.querySelector<HTMLElement>('.lang-option[data-lang="fr"]')!;
      bogus.dataset.lang = "de";
    });
    await page.click("#lang-btn");
    await page.click('.lang-option[data-lang="de"]');
    expect(await page.getAttribute("html", "lang")).toBe("en");
    expect(await page.evaluate(() => localStorage.getItem("fernsift-lang"))).toBeNull();
    await close();
  });

  it("keeps untranslated texts the same in every language", async () => {
    const { page, close } = await openPage(h);
    const fixed = () =>
      page.evaluate(() => [
        document.title,
        document.querySelector(".app-title")!.textContent,
        document.querySelector(".app-version")!.textContent,
        [...document.querySelectorAll('#target-type-section .radio-label')].map((l) => l.textContent).join(","),
        document.querySelector(".parallel-scale")!.textContent,
        document.querySelector(".footer-credit")!.textContent,
      ]);
    const english = await fixed();
    expect(english.slice(0, 5)).toEqual(["Fernsift", "Fernsift", `v${projectVersion()}`, "JPEG,RAW", "12345678"]);
    for (const code of ["ja", "zh-TW", "fr"] as const) {
      await pickLanguage(page, code);
      expect(await fixed()).toEqual(english);
    }
    await close();
  });
});
