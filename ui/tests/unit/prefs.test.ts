import { describe, expect, it } from "vitest";
import {
  addExtension,
  clampParallel,
  manifestArgument,
  movedSourcesArgument,
  normaliseExtension,
  parseCustomExtensions,
  parseDeleteMoved,
  parseManifest,
  parseParallel,
  parseTheme,
  removeExtension,
  resolveTheme,
} from "../../src/prefs";

describe("parseTheme", () => {
  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["auto", "auto"],
    [null, "auto"],
    ["Dark", "auto"],
    ["", "auto"],
    ["blue", "auto"],
  ] as const)("%s reads as %s", (stored, choice) => {
    expect(parseTheme(stored)).toBe(choice);
  });
});

describe("checksum list setting", () => {
  // What is stored, what it reads as, and what the job is asked for (nothing: the core's default).
  it.each([
    [null, "strict", {}],
    ["strict", "strict", {}],
    ["always", "always", { writeManifest: true }],
    ["never", "never", { writeManifest: false }],
    ["Never", "strict", {}],
  ] as const)("%s reads as %s", (stored, choice, args) => {
    expect(parseManifest(stored)).toBe(choice);
    expect(manifestArgument(parseManifest(stored))).toEqual(args);
  });
});

describe("parseDeleteMoved", () => {
  it.each([
    [null, false, {}],
    ["true", true, { movedSources: "delete" }],
    ["false", false, {}],
    ["yes", false, {}],
  ] as const)("%s reads as %s", (stored, on, args) => {
    expect(parseDeleteMoved(stored)).toBe(on);
    expect(movedSourcesArgument(parseDeleteMoved(stored))).toEqual(args);
  });
});

describe("resolveTheme", () => {
  it.each([
    ["auto", true, "dark"],
    ["auto", false, "light"],
    ["light", true, "light"],
    ["dark", false, "dark"],
  ] as const)("%s with dark system %s gives %s", (choice, dark, applied) => {
    expect(resolveTheme(choice, dark)).toBe(applied);
  });
});

describe("parseParallel", () => {
  it.each([
    [null, 4],
    ["1", 1],
    ["8", 8],
    ["5", 5],
    ["12", 8],
    ["0", 1],
    ["-3", 1],
    ["abc", 4],
    ["", 4],
    ["6x", 6],
    ["3.7", 3],
    ["  7", 7],
    ["+2", 2],
  ] as const)("%j reads as %d", (stored, n) => {
    expect(parseParallel(stored)).toBe(n);
  });

  it.each([
    [0, 1],
    [9, 8],
    [4.9, 4],
    [Number.NaN, 4],
  ])("clampParallel(%d) is %d", (n, limited) => {
    expect(clampParallel(n)).toBe(limited);
  });
});

describe("parseCustomExtensions", () => {
  it.each([
    ["nothing stored", null, []],
    ["a list", '["x3f","3fr"]', ["x3f", "3fr"]],
    ["empty list", "[]", []],
    ["not JSON", "x3f,3fr", []],
    ["JSON that is not a list", '{"a":1}', []],
    ["JSON null", "null", []],
    ["non-text entries left out", '["x3f",3,null,"iiq"]', ["x3f", "iiq"]],
  ])("%s", (_name, stored, list) => {
    expect(parseCustomExtensions(stored)).toEqual(list);
  });
});

describe("normaliseExtension", () => {
  it.each([
    [".ARW", "arw"],
    ["..X3F ", "x3f"],
    ["  .iiq", "iiq"],
    [". srw", "srw"],
    ["3FR", "3fr"],
    ["a.b", "a.b"],
  ])("%j gives %j", (text, ext) => {
    expect(normaliseExtension(text)).toBe(ext);
  });
});

describe("addExtension", () => {
  it.each([
    ["blank field does nothing", [], "   ", { kind: "empty" }],
    ["built-in, any case and dots", [], ".ARW", { kind: "refused", reason: "builtin", ext: "arw" }],
    ["dots and blanks are normalised", [], "..X3F ", { kind: "added", ext: "x3f", list: ["x3f"] }],
    ["appended at the end", ["x3f"], "iiq", { kind: "added", ext: "iiq", list: ["x3f", "iiq"] }],
    ["duplicate", ["x3f"], ".x3f", { kind: "refused", reason: "duplicate", ext: "x3f" }],
    ["blank inside", [], "x 3f", { kind: "refused", reason: "invalid", ext: "x 3f" }],
    ["non-Latin letter", [], "raẃ", { kind: "refused", reason: "invalid", ext: "raẃ" }],
    ["Japanese", [], "生", { kind: "refused", reason: "invalid", ext: "生" }],
    ["only dots", [], "...", { kind: "refused", reason: "invalid", ext: "" }],
    ["inner dot", [], "tar.gz", { kind: "refused", reason: "invalid", ext: "tar.gz" }],
    ["punctuation", [], "x3f!", { kind: "refused", reason: "invalid", ext: "x3f!" }],
  ])("%s", (_name, list, text, result) => {
    expect(addExtension(list, text)).toEqual(result);
  });

  it("leaves the given list unchanged", () => {
    const list = ["x3f"];
    addExtension(list, "iiq");
    expect(list).toEqual(["x3f"]);
  });
});

describe("removeExtension", () => {
  it.each([
    [["x3f", "iiq"], "x3f", ["iiq"]],
    [["x3f", "iiq", "x3f"], "x3f", ["iiq"]],
    [["x3f"], "srw", ["x3f"]],
  ])("%j without %s is %j", (list, ext, rest) => {
    expect(removeExtension(list, ext)).toEqual(rest);
  });
});
