// What the result dialog says of a report: the title for each end, the counts (also of a report
// from an older core without the newer tallies), and the names still missing.
import { beforeAll, describe, expect, it } from "vitest";
import { setCurrentLanguage } from "../../src/i18n/translate";
import type { CopyReport, FileResult, MatchResult } from "../../src/records";
import { missingNames, resultCounts, resultTitle } from "../../src/result";

function report(fields: Partial<CopyReport>): CopyReport {
  return { total: 0, succeeded: 0, failed: 0, skipped: 0, failures: [], cancelled: false, ...fields };
}

function file(source: string, outcome: FileResult["outcome"]): FileResult {
  return { source, destination: null, outcome, reason: null, verification: "none", sha256: null, sidecars: [] };
}

describe("result title", () => {
  beforeAll(() => setCurrentLanguage("en"));
  it.each([
    [report({ total: 3, succeeded: 3, operationMode: "move" }), "Move complete"],
    [report({ total: 3, succeeded: 3 }), "Copy complete"],
    [report({ total: 4, succeeded: 1, failed: 3 }), "Copy finished with 3 failures"],
    [report({ total: 1, failed: 1, operationMode: "move" }), "Move finished with 1 failure"],
    [report({ total: 4, failed: 3, cancelled: true }), "Cancelled"],
  ])("%#", (r, title) => {
    expect(resultTitle(r)).toBe(title);
  });
});

describe("result counts", () => {
  it("takes the tallies the core sends", () => {
    expect(resultCounts(report({ total: 10, succeeded: 2, skipped: 1, failed: 1, cancelled: true, copiedNotVerified: 4, notProcessed: 2 }))).toEqual({
      succeeded: 2,
      skipped: 1,
      failed: 1,
      notVerified: 4,
      unprocessed: 2,
    });
  });
  it("works out the unprocessed of an older report after a cancel only", () => {
    expect(resultCounts(report({ total: 10, succeeded: 2, cancelled: true })).unprocessed).toBe(8);
    expect(resultCounts(report({ total: 10, succeeded: 2 })).unprocessed).toBe(0);
  });
});

describe("missing names", () => {
  const rows: MatchResult[] = [
    { sourceBasename: "a", sourceFilename: "A.jpg", target: { path: "/card/A.CR3", filename: "A.CR3", size: 1 }, matched: true },
    { sourceBasename: "b", sourceFilename: "B.jpg", target: null, matched: false },
    { sourceBasename: "c", sourceFilename: null, target: { path: "/card/C.CR3", filename: "C.CR3", size: 1 }, matched: true },
    { sourceBasename: "d", sourceFilename: "D.jpg", target: { path: "/card/D.CR3", filename: "D.CR3", size: 1 }, matched: true },
  ];
  it("lists picks not found, then picks whose files did not get through, once each", () => {
    const r = report({
      files: [file("/card/A.CR3", "succeeded"), file("/card/C.CR3", "copiedNotVerified"), file("/card/D.CR3", "failed"), file("/card/E.CR3", "notProcessed"), file("/card/A.CR3", "failed")],
    });
    expect(missingNames(r, rows)).toEqual(["B.jpg", "c", "D.jpg", "E.CR3", "A.jpg"]);
  });
  it("names files by their own name for a report opened again", () => {
    expect(missingNames(report({ files: [file("/card/X.CR3", "failed"), file("/card/Y.CR3", "skipped")] }), [])).toEqual(["X.CR3"]);
  });
});
