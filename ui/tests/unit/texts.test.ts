import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { DISPLAY_NAMES, TEXTS } from "../../src/i18n/texts";
import { PLURAL_SEPARATOR } from "../../src/i18n/translate";
import { LANGUAGE_CODES } from "../../src/i18n/types";
import { GIVEN_ROWS } from "./given-rows";

const ja = TEXTS.ja;
const jaKeys = Object.keys(ja);
// Every name any part of the page fills.
const KNOWN_PLACEHOLDERS = new Set([
  "ext", "matched", "total", "rate", "count", "completed", "parallel", "duration", "succeeded",
  "unprocessed", "detail", "s", "m", "h", "name", "title", "skipped", "failed", "notVerified", "ok",
  "changed", "missing", "unreadable", "removed", "restored", "kept", "summary", "time",
]);

/** A key without its plural category: "path.files_count|one" gives "path.files_count". */
function baseKey(key: string): string {
  return key.split(PLURAL_SEPARATOR)[0]!;
}

// Japanese script: hiragana, katakana (with the half-width forms) and the Han ideographs.
const KANA = /[\u3040-\u30ff\u31f0-\u31ff\uff66-\uff9f]/u;
const HAN = /\p{Script=Han}/u;

function placeholders(text: string): string[] {
  return [...new Set([...text.matchAll(/\{([^{}]*)\}/g)].map((m) => m[1]!))].sort();
}

describe("text tables", () => {
  it("Japanese has no plural forms", () => {
    expect(jaKeys.filter((k) => k !== baseKey(k))).toEqual([]);
  });

  it.each(LANGUAGE_CODES.filter((c) => c !== "ja"))("%s has every Japanese key, and plural forms only of them", (code) => {
    const keys = Object.keys(TEXTS[code]);
    expect(keys.filter((k) => k === baseKey(k)).sort()).toEqual([...jaKeys].sort());
    // Each form is one of the language's own plural categories.
    const categories = new Intl.PluralRules(code).resolvedOptions().pluralCategories as string[];
    for (const key of keys.filter((k) => k !== baseKey(k))) {
      expect(jaKeys, key).toContain(baseKey(key));
      expect(categories, key).toContain(key.slice(baseKey(key).length + 1));
    }
  });

  it.each(LANGUAGE_CODES.filter((c) => c !== "ja"))("%s shows no Japanese: no kana anywhere, no Han outside Chinese", (code) => {
    for (const [key, text] of Object.entries(TEXTS[code])) {
      expect(KANA.test(text), `${code} ${key}: ${text}`).toBe(false);
      if (!code.startsWith("zh")) expect(HAN.test(text), `${code} ${key}: ${text}`).toBe(false);
    }
  });

  it.each(LANGUAGE_CODES)("%s uses the Japanese text's placeholders, and only known ones", (code) => {
    const table = TEXTS[code];
    for (const [key, text] of Object.entries(table)) {
      expect(text.trim(), `${code} ${key}`).not.toBe("");
      expect(placeholders(text), `${code} ${key}`).toEqual(placeholders(ja[baseKey(key)]!));
      for (const name of placeholders(text)) expect(KNOWN_PLACEHOLDERS.has(name), `${code} ${key} {${name}}`).toBe(true);
    }
  });

  it.each(GIVEN_ROWS)("%s %s is given word for word", (code, key, text) => {
    expect(TEXTS[code as keyof typeof TEXTS][key]).toBe(text);
  });

  it("the footer credit is the same in every language", () => {
    const credits = new Set(LANGUAGE_CODES.map((c) => TEXTS[c]["footer.credit"]));
    expect(credits.size).toBe(1);
    expect([...credits][0]).toMatch(/Fernsift/);
  });

  it("every language has a display name", () => {
    expect(Object.keys(DISPLAY_NAMES)).toEqual([...LANGUAGE_CODES]);
  });

  it("every key the markup names exists in the Japanese table, with the markup's text", () => {
    const html = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../index.html"), "utf8");
    const named = [...html.matchAll(/data-i18n(?:-aria-label|-placeholder|-title)?="([^"]+)"/g)].map((m) => m[1]!);
    expect(named.length).toBeGreaterThan(50);
    for (const key of named) expect(jaKeys, key).toContain(key);
    // The markup's initial content is the Japanese text, so nothing flashes another language.
    for (const m of html.matchAll(/data-i18n="([^"]+)"[^>]*>([^<]*)</g)) {
      expect(m[2], m[1]).toBe(ja[m[1]!]);
    }
  });
});
