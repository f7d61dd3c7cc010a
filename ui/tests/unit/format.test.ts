import { describe, expect, it } from "vitest";
import { formatBytes, formatCount } from "../../src/format";

describe("formatCount", () => {
  it.each([
    [0, "0"],
    [7, "7"],
    [999, "999"],
    [1000, "1,000"],
    [12345, "12,345"],
    [1234567, "1,234,567"],
    [-1234, "-1,234"],
  ])("%d gives %s", (n, text) => {
    expect(formatCount(n)).toBe(text);
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1, "1 B"],
    [1000, "1000 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1024 * 1024, "1.0 MB"],
    [5.25 * 1024 ** 3, "5.3 GB"],
    [2 * 1024 ** 4, "2.0 TB"],
    [1024 ** 5, "1024.0 TB"],
  ])("%d gives %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});
