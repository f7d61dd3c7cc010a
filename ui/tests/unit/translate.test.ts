import { afterEach, describe, expect, it } from "vitest";
import {
  detectLanguage,
  fillPlaceholders,
  lookupCountText,
  lookupText,
  setCurrentLanguage,
  translate,
} from "../../src/i18n/translate";
import type { LanguageCode, TextTable } from "../../src/i18n/types";

const tables: Record<LanguageCode, TextTable> = {
  ja: { a: "ja-a", b: "ja-b", c: "ja-c" },
  en: { a: "en-a", b: "en-b" },
  "zh-CN": {},
  "zh-TW": {},
  ko: {},
  es: {},
  fr: { a: "fr-a" },
};

describe("lookupText falls back to English, then Japanese, then the key", () => {
  it.each([
    ["fr", "a", "fr-a"],
    ["fr", "b", "en-b"],
    ["fr", "c", "ja-c"],
    ["fr", "missing.key", "missing.key"],
    ["en", "c", "ja-c"],
    ["ja", "b", "ja-b"],
    ["fr", "constructor", "constructor"],
  ] as const)("%s / %s gives %s", (lang, key, text) => {
    expect(lookupText(lang, key, tables)).toBe(text);
  });
});

describe("lookupCountText takes the language's own form for the count's category", () => {
  const counted: Record<LanguageCode, TextTable> = {
    ...tables,
    en: { n: "{count} files", "n|one": "{count} file" },
    fr: { n: "{count} fichiers", "n|one": "{count} fichier" },
    ja: { n: "{count} ファイル" },
  };
  it.each([
    ["en", 1, "{count} file"],
    ["en", 0, "{count} files"],
    ["en", 2, "{count} files"],
    // French counts 0 and 1 as one, and a million as many (which has no form here).
    ["fr", 0, "{count} fichier"],
    ["fr", 1, "{count} fichier"],
    ["fr", 2, "{count} fichiers"],
    ["fr", 1_000_000, "{count} fichiers"],
    // Korean has no form of its own: the key's text, never English's "one".
    ["ko", 1, "{count} files"],
    ["ja", 1, "{count} ファイル"],
  ] as const)("%s, %d gives %s", (lang, n, text) => {
    expect(lookupCountText(lang, "n", n, counted)).toBe(text);
  });
});

describe("fillPlaceholders", () => {
  it.each([
    ["every occurrence", "{count} of {count}", { count: 3 }, "3 of 3"],
    ["several names", "{matched} / {total} ({rate}%)", { matched: 1, total: 2, rate: "50.0" }, "1 / 2 (50.0%)"],
    ["a missing value stays", "{ext} and {other}", { ext: "x3f" }, "x3f and {other}"],
    ["no values", "{count} files", undefined, "{count} files"],
    ["values are not filled again", "{detail} / {count}", { detail: "C:\\{count}", count: 5 }, "C:\\{count} / 5"],
    ["inherited names are not values", "{toString}", {}, "{toString}"],
  ])("%s", (_name, text, values, expected) => {
    expect(fillPlaceholders(text, values)).toBe(expected);
  });
});

describe("translate uses the current language's real tables", () => {
  afterEach(() => setCurrentLanguage("en"));

  it.each([
    ["ja", "match.selection", { count: "1,234" }, "1,234 件選択中"],
    ["en", "match.selection", { count: 2 }, "2 selected"],
    ["en", "settings.ext.add_aria", undefined, "Extension to add"],
    ["en", "match.status.unmatched", undefined, "✗ Not found"],
    ["ja", "match.status.unmatched", undefined, "✗ 未検出"],
    ["ko", "ext.error.builtin", { ext: "arw" }, "「arw」는 기본 지원되고 있습니다"],
    ["fr", "no.such.key", undefined, "no.such.key"],
  ] as const)("%s %s", (lang, key, values, expected) => {
    setCurrentLanguage(lang);
    expect(translate(key, values)).toBe(expected);
  });
});

describe("detectLanguage", () => {
  it.each([
    ["stored code wins", "fr", "ja-JP", "fr"],
    ["stored zh-TW", "zh-TW", "en-US", "zh-TW"],
    ["stored value not ours is ignored", "de", "ko-KR", "ko"],
    ["stored code is case-sensitive", "ZH-tw", "es-ES", "es"],
    ["ja-JP", null, "ja-JP", "ja"],
    ["ja", null, "ja", "ja"],
    ["zh-HK is traditional", null, "zh-HK", "zh-TW"],
    ["zh-TW", null, "zh-TW", "zh-TW"],
    ["zh-MO", null, "zh-MO", "zh-TW"],
    ["lower-case zh-tw", null, "zh-tw", "zh-TW"],
    ["zh-SG is simplified", null, "zh-SG", "zh-CN"],
    ["bare zh", null, "zh", "zh-CN"],
    ["ko-KR", null, "ko-KR", "ko"],
    ["es-MX", null, "es-MX", "es"],
    ["fr-CA", null, "fr-CA", "fr"],
    ["pt-BR falls to English", null, "pt-BR", "en"],
    ["en-GB", null, "en-GB", "en"],
    ["no tag", null, null, "en"],
    ["empty tag", null, "", "en"],
  ] as const)("%s", (_name, stored, tag, code) => {
    expect(detectLanguage(stored, tag)).toBe(code);
  });
});
