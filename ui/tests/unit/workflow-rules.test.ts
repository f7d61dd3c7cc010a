// The pure rules of the workflow, the match list and the job dialog: formatters, the rate text,
// which rows are shown, which rows are built, and the start button.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { setCurrentLanguage } from "../../src/i18n/translate";
import { formatDuration, formatSpeed } from "../../src/format";
import { rateText, renderRange, rowName, searchActive, shownRows, type MatchFilter } from "../../src/match-list";
import { unprocessedCount } from "../../src/progress";
import type { FileEntry } from "../../src/records";
import type { MatchCandidate } from "../../src/records";
import {
  copyTasks,
  countNeedsChoice,
  derivedTargetKind,
  initialState,
  jobPositions,
  matchArguments,
  rowsAfterJob,
  rowsFromResults,
  startButton,
  withChoice,
  type MatchRow,
} from "../../src/state";
import { pictureKind } from "../../src/workflow";

describe("formatSpeed", () => {
  it.each([
    [0, "0 KB/s"],
    [511, "0 KB/s"],
    [512, "1 KB/s"],
    [1024, "1 KB/s"],
    [500 * 1024, "500 KB/s"],
    [1048575, "1,024 KB/s"],
    [1048576, "1.0 MB/s"],
    [1.25 * 1048576, "1.3 MB/s"],
    [250 * 1048576, "250.0 MB/s"],
    [5 * 1024 ** 4, "5,242,880.0 MB/s"],
  ])("%d B/s gives %s", (s, text) => {
    expect(formatSpeed(s)).toBe(text);
  });
});

describe("formatDuration in Japanese", () => {
  beforeAll(() => setCurrentLanguage("ja"));
  afterAll(() => setCurrentLanguage("en"));
  it.each([
    [0, "0秒"],
    [0.2, "1秒"],
    [45, "45秒"],
    [59, "59秒"],
    [60, "1分"],
    [120, "2分"],
    [125, "2分5秒"],
    [3599, "59分59秒"],
    [3600, "1時間"],
    [3659, "1時間"],
    [3725, "1時間2分"],
    [90061, "25時間1分"],
    [-5, "0秒"],
  ])("%d s gives %s", (t, text) => {
    expect(formatDuration(t)).toBe(text);
  });
});

describe("rateText", () => {
  it.each([
    [0, 0, "0.0"],
    [0, 7, "0.0"],
    [1, 3, "33.3"],
    [2, 3, "66.7"],
    [1, 8, "12.5"],
    [3, 8, "37.5"],
    [1, 16, "6.3"],
    [4, 5, "80.0"],
    [5, 5, "100.0"],
    [49999, 50000, "100.0"],
    [1, 2000, "0.1"],
    [1, 2001, "0.0"],
  ])("%d of %d gives %s", (matched, total, text) => {
    expect(rateText(matched, total)).toBe(text);
  });
});

function entry(filename: string, size = 1): FileEntry {
  const dot = filename.lastIndexOf(".");
  return {
    path: `/card/${filename}`,
    filename,
    basename: (dot > 0 ? filename.slice(0, dot) : filename).toLowerCase(),
    extension: dot > 0 ? filename.slice(dot + 1).toLowerCase() : "",
    size,
    modified: "2026-01-01T00:00:00+00:00",
  };
}

function row(sourceBasename: string, sourceFilename: string | null, target: string | null, selected?: boolean): MatchRow {
  const t = target === null ? null : entry(target);
  return { sourceBasename, sourceFilename, target: t, matched: t !== null, selected: selected ?? t !== null };
}

const ROWS: MatchRow[] = [
  row("img_0001", "IMG_0001.jpg", "IMG_0001.CR3"),
  row("img_0002", "IMG_0002.JPG", null),
  row("sunset beach", "Sunset Beach.heic", "Sunset Beach.ARW"),
  row("dsc_0003", null, null),
  row("dsc_0004", null, "DSC_0004.NEF", false),
  row("café", "Café.jpg", null),
];

describe("shownRows", () => {
  it.each<[string, MatchFilter, string, number[]]>([
    ["all, no search", "all", "", [0, 1, 2, 3, 4, 5]],
    ["matched only", "matched", "", [0, 2, 4]],
    ["unmatched only", "unmatched", "", [1, 3, 5]],
    ["blanks only search filters nothing", "unmatched", "   ", [1, 3, 5]],
    ["tab and ideographic space count as blanks", "all", "\t\u3000", [0, 1, 2, 3, 4, 5]],
    ["upper case needle", "all", "IMG_", [0, 1]],
    ["target file name (extension)", "all", ".cr3", [0]],
    ["selection file name", "all", ".heic", [2]],
    ["a leading blank is part of the needle", "all", " beach", [2]],
    ["a trailing blank is part of the needle", "all", "sunset ", [2]],
    ["blank before the needle not in any name", "all", " img", []],
    ["search within a filter", "matched", "dsc", [4]],
    ["non-ASCII letters compare without case", "all", "CAFÉ", [5]],
    ["nothing found", "all", "zzz", []],
  ])("%s", (_name, filter, search, positions) => {
    const shown = shownRows(ROWS, filter, search);
    expect(shown.positions).toEqual(positions);
    expect(shown.rows).toEqual(positions.map((p) => ROWS[p]));
  });

  it("treats a text with any non-blank character as a search", () => {
    expect([searchActive(""), searchActive("  "), searchActive(" a ")]).toEqual([false, false, true]);
  });

  it.each([
    [0, "IMG_0001.CR3"],
    [1, "IMG_0002.JPG"],
    [3, "dsc_0003"],
  ])("row %d shows the name %s", (p, name) => {
    expect(rowName(ROWS[p]!)).toBe(name);
  });
});

describe("renderRange", () => {
  it.each<[string, number, number, number, { start: number; end: number } | null]>([
    ["no rows", 0, 320, 0, null],
    ["top of a long list: 9 visible + 10 below", 0, 320, 100_000, { start: 0, end: 19 }],
    ["exact multiple of the row height", 0, 324, 100, { start: 0, end: 19 }],
    ["one pixel more needs one row more", 0, 325, 100, { start: 0, end: 20 }],
    ["fewer rows than the viewport", 0, 320, 5, { start: 0, end: 4 }],
    ["scrolled into the middle", 36 * 500 + 20, 320, 100_000, { start: 490, end: 519 }],
    ["bottom of the list", 36 * 100_000 - 320, 320, 100_000, { start: 99_981, end: 99_999 }],
    ["offset beyond the rows (they just shrank)", 36 * 5000, 320, 50, { start: 39, end: 49 }],
    ["hidden viewport (closed accordion)", 0, 0, 100, { start: 0, end: 10 }],
  ])("%s", (_name, scrollTop, height, count, range) => {
    expect(renderRange(scrollTop, height, count)).toEqual(range);
  });
});

describe("state rules", () => {
  it.each([
    ["jpeg", "jpeg", "raw"],
    ["raw", "raw", "jpeg"],
    ["list", "jpeg", "jpeg"],
    ["list", "raw", "raw"],
  ] as const)("source %s with target type %s scans for %s", (sourceType, targetType, kind) => {
    expect(derivedTargetKind({ sourceType, targetType })).toBe(kind);
  });

  it("sends the kept scan of a folder by its token, names and nulls from a list", () => {
    const folder = { ...initialState(), sourceScan: { token: "source-3", count: 2 } };
    expect(matchArguments(folder)).toEqual({ sourceToken: "source-3" });
    const list = { ...initialState(), sourceType: "list" as const, listBasenames: ["x", "y"] };
    expect(matchArguments(list)).toEqual({ sourceBasenames: ["x", "y"], sourceFilenames: [null, null] });
    // Dropped pictures: their base names as the core compares them, with their file names.
    const dropped = { ...initialState(), droppedFiles: ["/a/IMG_1.JPG", "/b/Sunset.Beach.heic", "/c/.hidden"] };
    expect(matchArguments(dropped)).toEqual({
      sourceBasenames: ["img_1", "sunset.beach", ".hidden"],
      sourceFilenames: ["IMG_1.JPG", "Sunset.Beach.heic", ".hidden"],
    });
  });

  it.each([
    ["/a/IMG_1.JPG", "jpeg"],
    ["/a/IMG_1.heif", "jpeg"],
    ["/a/IMG_1.CR3", "raw"],
    ["/a/IMG_1.x3f", "raw"], // a custom extension
    ["/a/notes.txt", null],
    ["/a/folder", null],
    ["/a/.jpg", null],
  ] as const)("a dropped %s is a picture of kind %s", (path, kind) => {
    expect(pictureKind(path, ["x3f"])).toBe(kind);
  });

  it("makes one task per ticked, matched row in row order", () => {
    const tampered = { ...row("img_0002", null, null), selected: true };
    expect(copyTasks([...ROWS, tampered])).toEqual([
      { sourcePath: "/card/IMG_0001.CR3", destinationFilename: "IMG_0001.CR3" },
      { sourcePath: "/card/Sunset Beach.ARW", destinationFilename: "Sunset Beach.ARW" },
    ]);
  });

  const base = {
    ...initialState(),
    sourceFolderPath: "/picks",
    targetFolderPath: "/card",
    matched: true,
    matchResults: ROWS,
    outputFolderPath: "/out",
  };
  const none = { ...initialState(), targetFolderPath: "/card" };
  it.each([
    ["ready to copy", base, 0, true, { key: "action.copy_selected", count: 2 }, null],
    ["ready to move", { ...base, operationMode: "move" as const }, 0, true, { key: "action.move_selected", count: 2 }, null],
    ["no output folder: disabled, count shown", { ...base, outputFolderPath: null }, 0, false, { key: "action.copy_selected", count: 2 }, { key: "action.why.no_output" }],
    ["nothing ticked", { ...base, matchResults: ROWS.map((r) => ({ ...r, selected: false })) }, 0, false, { key: "action.select_files" }, { key: "action.why.no_selection" }],
    ["not matched", { ...base, matched: false }, 0, false, { key: "action.select_files" }, { key: "action.why.no_matches" }],
    ["copying", { ...base, copying: true }, 0, false, { key: "action.copying" }, null],
    ["moving", { ...base, copying: true, operationMode: "move" as const }, 0, false, { key: "action.moving" }, null],
    ["no rows at all", { ...base, matchResults: [] }, 0, false, { key: "action.select_files" }, { key: "action.why.no_matches" }],
    ["no selection chosen", none, 0, false, { key: "action.select_files" }, { key: "action.why.no_source" }],
    ["no folder to search", { ...base, targetFolderPath: null, matched: false }, 0, false, { key: "action.select_files" }, { key: "action.why.no_target" }],
    ["dropped pictures count as a selection", { ...base, sourceFolderPath: null, droppedFiles: ["/a/IMG_1.JPG"] }, 0, true, { key: "action.copy_selected", count: 2 }, null],
    ["rows waiting for a choice", base, 3, false, { key: "action.copy_selected", count: 2 }, { key: "action.why.needs_choice", count: 3 }],
  ] as const)("start button: %s", (_name, s, waiting, enabled, label, block) => {
    expect(startButton(s, waiting)).toEqual({ enabled, label, block });
  });

  describe("rows after a job", () => {
    const target = (name: string) => ({ path: `/card/${name}`, filename: name, size: 1 });
    const rows: MatchRow[] = ["A", "B", "C", "D"].map((n) => ({
      sourceBasename: n.toLowerCase(),
      sourceFilename: `${n}.JPG`,
      target: target(`${n}.CR3`),
      matched: true,
      selected: n !== "D",
    }));
    const report = (over: Partial<Parameters<typeof rowsAfterJob>[2]>) => ({
      total: 3, succeeded: 1, failed: 1, skipped: 1, cancelled: false,
      failures: [{ filename: "B.CR3", reason: "Failed to read file: Input/output error" }],
      skippedFiles: ["C.CR3"],
      ...over,
    });
    const shape = (r: MatchRow[]) => r.map((x) => [x.outcome ?? "-", x.selected, x.gone ?? false]);

    it.each([
      ["a copy", report({}), false, [["copied", false, false], ["failed", true, false], ["skipped", false, false], ["-", false, false]]],
      ["a move: done files are gone", report({}), true, [["moved", false, true], ["failed", true, false], ["skipped", false, false], ["-", false, false]]],
      ["a cancelled job that left it open", report({ cancelled: true, succeeded: 0 }), true, [["-", true, false], ["failed", true, false], ["skipped", false, false], ["-", false, false]]],
      ["a cancelled job after its last file", report({ cancelled: true }), false, [["copied", false, false], ["failed", true, false], ["skipped", false, false], ["-", false, false]]],
    ] as const)("%s", (_name, r, move, want) => {
      const after = rowsAfterJob(rows, jobPositions(rows), r, move);
      expect(shape(after)).toEqual(want);
      // A gone file is neither ticked again nor part of the next job.
      expect(copyTasks(after.map((x) => ({ ...x, selected: true }))).map((t) => t.destinationFilename)).toEqual(
        after.filter((x) => !x.gone).map((x) => x.target!.filename),
      );
    });
  });

  const candidate = (path: string, selected: boolean): MatchCandidate => ({
    path,
    filename: path.slice(path.lastIndexOf("/") + 1),
    size: 1,
    folder: path.slice(1, path.lastIndexOf("/") + 1),
    captureTime: null,
    camera: null,
    selected,
  });
  // Issue 11: two cards holding IMG_0005, one CR2+DNG pair of one shot, one plain match.
  const [ambiguous, sameShot] = rowsFromResults([
    {
      sourceBasename: "img_0005",
      sourceFilename: "IMG_0005.JPG",
      target: null,
      matched: false,
      status: "ambiguous",
      candidates: [candidate("/a/IMG_0005.CR3", false), candidate("/b/IMG_0005.CR3", true)],
    },
    {
      sourceBasename: "img_0006",
      sourceFilename: "IMG_0006.JPG",
      target: { path: "/a/IMG_0006.CR2", filename: "IMG_0006.CR2", size: 1 },
      matched: true,
      status: "found",
      decidedBy: "same-shot",
      candidates: [candidate("/a/IMG_0006.CR2", true), candidate("/a/IMG_0006.DNG", true)],
    },
  ]) as [MatchRow, MatchRow];

  it("never takes a file of an undecided row; the chosen files once the user chooses", () => {
    expect(ambiguous.selected).toBe(false);
    expect(countNeedsChoice([ambiguous, sameShot])).toBe(1);
    expect(copyTasks([{ ...ambiguous, selected: true }, sameShot])).toEqual([
      { sourcePath: "/a/IMG_0006.CR2", destinationFilename: "IMG_0006.CR2" },
      { sourcePath: "/a/IMG_0006.DNG", destinationFilename: "IMG_0006.DNG" },
    ]);
    const chosen = withChoice(ambiguous, [false, true]);
    expect(countNeedsChoice([chosen])).toBe(0);
    expect(copyTasks([chosen])).toEqual([{ sourcePath: "/b/IMG_0005.CR3", destinationFilename: "IMG_0005.CR3" }]);
    const skipped = withChoice(ambiguous, [false, false]);
    expect(skipped.selected).toBe(false);
    expect(copyTasks([skipped])).toEqual([]);
  });

  it("start button waits for every choice and says how many rows need one", () => {
    const waiting = (rows: MatchRow[]) => startButton({ ...base, matchResults: rows }, countNeedsChoice(rows));
    expect(waiting([...ROWS, ambiguous])).toEqual({
      enabled: false,
      label: { key: "action.copy_selected", count: 2 },
      block: { key: "action.why.needs_choice", count: 1 },
    });
    // Nothing to take yet is not "no matching files": the rows wait for a choice.
    expect(waiting([ambiguous]).block).toEqual({ key: "action.why.needs_choice", count: 1 });
    expect(waiting([...ROWS, withChoice(ambiguous, [true, false])])).toEqual({
      enabled: true,
      label: { key: "action.copy_selected", count: 3 },
      block: null,
    });
  });

  it("a job's outcome reaches the rows of chosen and same-shot files", () => {
    const rows = [withChoice(ambiguous, [false, true]), sameShot];
    const positions = jobPositions(rows);
    expect(positions).toEqual([0, 1]);
    // Three files over two rows: a cancel after two of them leaves it open.
    const report = { total: 3, succeeded: 1, failed: 1, skipped: 0, cancelled: true, skippedFiles: [] };
    const failures = [{ filename: "IMG_0006.DNG", reason: "Failed to write file: No space left on device" }];
    const after = rowsAfterJob(rows, positions, { ...report, failures }, false);
    expect(after.map((r) => r.outcome ?? "-")).toEqual(["-", "failed"]);
    const done = rowsAfterJob(rows, positions, { ...report, succeeded: 2, failures }, false);
    expect(done.map((r) => [r.outcome, r.selected])).toEqual([["copied", false], ["failed", true]]);
  });

  it.each([
    ["finished job", { cancelled: false, total: 10, succeeded: 5, failed: 1, skipped: 0 }, 0],
    ["cancelled job", { cancelled: true, total: 10, succeeded: 5, failed: 1, skipped: 1 }, 3],
    ["cancelled after the last file", { cancelled: true, total: 4, succeeded: 3, failed: 0, skipped: 1 }, 0],
    ["counts above the total never go below 0", { cancelled: true, total: 2, succeeded: 3, failed: 0, skipped: 0 }, 0],
  ])("unprocessed count of a %s", (_name, report, count) => {
    expect(unprocessedCount(report)).toBe(count);
  });
});
