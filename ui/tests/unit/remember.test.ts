import { describe, expect, it } from "vitest";
import { folderOf, parseOptions, parseRecent, withRecent } from "../../src/remember";

describe("remembered options", () => {
  it.each([
    ["nothing stored", null, {}],
    ["not JSON", "{", {}],
    ["not an object", "[1]", {}],
    [
      "every option",
      '{"verifyMode":"strict","operationMode":"move","conflictMode":"rename","copySidecarXmp":true,"targetIncludeSubfolders":true}',
      { verifyMode: "strict", operationMode: "move", conflictMode: "rename", copySidecarXmp: true, targetIncludeSubfolders: true },
    ],
    ["skip if identical", '{"conflictMode":"identical"}', { conflictMode: "identical" }],
    ["unknown values are left out", '{"verifyMode":"paranoid","conflictMode":"skip","copySidecarXmp":"yes"}', { conflictMode: "skip" }],
  ])("%s", (_name, text, want) => {
    expect(parseOptions(text)).toEqual(want);
  });
});

describe("recent folders", () => {
  it.each([
    [[], "/a", ["/a"]],
    [["/a", "/b", "/c"], "/d", ["/d", "/a", "/b"]],
    [["/a", "/b", "/c"], "/b", ["/b", "/a", "/c"]],
  ])("%j with %s gives %j", (list, path, want) => {
    expect(withRecent(list, path)).toEqual(want);
  });

  it("reads each step's list, texts only, three at most", () => {
    expect(parseRecent('{"source":["/a",3,"","/b","/c","/d"],"target":"x","output":null}')).toEqual({
      source: ["/a", "/b", "/c"],
      target: [],
      output: [],
    });
    expect(parseRecent("oops")).toEqual({ source: [], target: [], output: [] });
  });

  it.each([
    ["/home/me/picks.txt", false, "/home/me"],
    ["/picks.txt", false, "/"],
    ["/media/card", true, "/media/card"],
  ] as const)("the dialog for %s (folder: %s) opens next in %s", (path, isFolder, folder) => {
    expect(folderOf(path, isFolder)).toBe(folder);
  });
});
