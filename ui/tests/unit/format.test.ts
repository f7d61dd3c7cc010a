import { afterEach, describe, expect, it } from "vitest";
import { durationParts, formatBytes, formatCount, formatDuration, formatSpeed } from "../../src/format";
import { setCurrentLanguage } from "../../src/i18n/translate";
import type { LanguageCode } from "../../src/i18n/types";

afterEach(() => setCurrentLanguage("en"));

// Intl writes the French group separator as a narrow no-break space and Spanish groups only
// from five digits; both are the languages' own conventions.
const NNBSP = "\u202f";

describe("formatCount follows the language's grouping", () => {
  it.each([
    ["en", 0, "0"],
    ["en", 999, "999"],
    ["en", 1000, "1,000"],
    ["en", 1234567, "1,234,567"],
    ["en", -1234, "-1,234"],
    ["ja", 12345, "12,345"],
    ["fr", 1234, `1${NNBSP}234`],
    ["es", 1234, "1234"],
    ["es", 12345, "12.345"],
    ["ko", 12345, "12,345"],
    ["zh-CN", 12345, "12,345"],
  ] as const)("%s %d gives %s", (lang, n, text) => {
    expect(formatCount(n, lang)).toBe(text);
  });
});

describe("formatBytes", () => {
  it.each([
    ["en", 0, "0 B"],
    ["en", 1023, "1,023 B"],
    ["en", 1024, "1.0 KB"],
    ["en", 1536, "1.5 KB"],
    ["en", 5.25 * 1024 ** 3, "5.3 GB"],
    ["en", 2 * 1024 ** 4, "2.0 TB"],
    ["en", 1024 ** 5, "1,024.0 TB"],
    ["fr", 1536, "1,5 Ko"],
    ["fr", 0, "0 o"],
    ["es", 1.5 * 1024 ** 2, "1,5 MB"],
    ["ja", 1536, "1.5 KB"],
  ] as const)("%s %d gives %s", (lang, n, text) => {
    expect(formatBytes(n, lang)).toBe(text);
  });
});

describe("formatSpeed", () => {
  it.each([
    ["en", 0, "0 KB/s"],
    ["en", 512 * 1024, "512 KB/s"],
    ["en", 1.25 * 1024 * 1024, "1.3 MB/s"],
    ["fr", 1.25 * 1024 * 1024, "1,3 Mo/s"],
  ] as const)("%s %d gives %s", (lang, n, text) => {
    expect(formatSpeed(n, lang)).toBe(text);
  });
});

describe("formatDuration in each language's words", () => {
  it.each([
    [0, { h: 0, m: 0, s: 0 }],
    [44.2, { h: 0, m: 0, s: 45 }],
    [125, { h: 0, m: 2, s: 5 }],
    [119.5, { h: 0, m: 2, s: 0 }],
    [3599.5, { h: 1, m: 0, s: 0 }],
    [3725, { h: 1, m: 2, s: 0 }],
    [-3, { h: 0, m: 0, s: 0 }],
  ])("%d s splits into %o", (t, parts) => {
    expect(durationParts(t)).toEqual(parts);
  });

  it.each([
    ["ja", ["0秒", "45秒", "2分", "2分5秒", "1時間", "1時間2分"]],
    ["en", ["0 s", "45 s", "2 min", "2 min 5 s", "1 h", "1 h 2 min"]],
    ["fr", ["0 s", "45 s", "2 min", "2 min 5 s", "1 h", "1 h 2 min"]],
    ["ko", ["0초", "45초", "2분", "2분 5초", "1시간", "1시간 2분"]],
    ["zh-CN", ["0秒", "45秒", "2分钟", "2分5秒", "1小时", "1小时2分钟"]],
    ["zh-TW", ["0秒", "45秒", "2分鐘", "2分5秒", "1小時", "1小時2分鐘"]],
  ] as const)("%s", (lang, texts) => {
    setCurrentLanguage(lang as LanguageCode);
    expect([0, 45, 120, 125, 3600, 3725].map(formatDuration)).toEqual(texts);
  });
});
