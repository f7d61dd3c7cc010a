// The workflow in Chromium with the core's side of the bridge played by the test: each message
// the page posts is kept, and the test answers it (or sends events) through the same receiver
// the window's shell calls. The end-to-end suite runs the same flows against the real core; here
// the test controls timing and values the real core rarely produces.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { contextFor, openPage, seriousViolations, startHarness, type Harness } from "./harness";
import {
  answer,
  emit,
  installScriptedCore,
  kept,
  matchedPage,
  pending,
  progress,
  result,
  type Sent,
} from "./scripted-core";

let h: Harness;

const CLOCKED = { viewport: { width: 621, height: 860 } };
const SCALED = { deviceScaleFactor: 2 };
const DARK = { colorScheme: "dark" as const };

beforeAll(async () => {
  h = await startHarness();
  for (const options of [{}, CLOCKED, SCALED, DARK]) await (await contextFor(h, options)).addInitScript(installScriptedCore);
  await (await contextFor(h, CLOCKED)).clock.install();
});
afterAll(async () => {
  await h?.close();
});

const dialogView = (page: Page) =>
  page.evaluate(() => {
    const d = document.getElementById("progress-dialog") as HTMLDialogElement;
    const text = (id: string) => d.querySelector(`#${id}`)?.textContent ?? null;
    const bar = (id: string) => {
      const b = d.querySelector(`#${id}`);
      return b ? [`${parseFloat((b.firstElementChild as HTMLElement).style.width || "0").toFixed(1)}%`, b.getAttribute("aria-valuenow")] : null;
    };
    return {
      open: d.open,
      title: d.querySelector(".progress-title")?.textContent ?? null,
      count: text("pd-count"),
      bytes: text("pd-bytes"),
      verify: text("pd-verify-count"),
      current: text("pd-current-file"),
      speed: text("pd-speed"),
      eta: text("pd-eta"),
      bars: [bar("pd-bar-files"), bar("pd-bar-bytes"), bar("pd-bar-verify")],
    };
  });


describe("job dialog", () => {
  it("shows counts, bars, speed and times through both phases, then the report as text", async () => {
    const { page, problems, close } = await openPage(h, { storage: { "fernsift-parallel-count": "1", "fernsift-lang": "en" } });
    await matchedPage(page, [result("IMG_1", true), result("IMG_2", true), result("IMG_3", false)]);
    await page.click('input[name="verify-mode"][value="strict"]');
    await page.click("#copy-btn");
    const job = await pending(page, "execute_copy");
    expect(job.args).toEqual({
      files: [
        { sourcePath: "/card/IMG_1.CR3", destinationFilename: "IMG_1.CR3" },
        { sourcePath: "/card/IMG_2.CR3", destinationFilename: "IMG_2.CR3" },
      ],
      outputDir: "/out",
      verifyMode: "strict",
      operationMode: "copy",
      conflictMode: "skip",
      copySidecarXmp: false,
      parallelCount: 1,
      copyShotFiles: false,
      reportFiles: "notable",
    });
    expect(await page.evaluate(() => [document.getElementById("copy-btn")!.textContent, (document.getElementById("copy-btn") as HTMLButtonElement).disabled]))
      .toEqual(["Copying...", true]);
    expect(await dialogView(page)).toEqual({
      open: true, title: "Copying...", count: "0 / 0 files processed", bytes: "0 B / 0 B", verify: "",
      current: "Preparing...", speed: "—", eta: "—", bars: [["0.0%", "0"], ["0.0%", "0"], ["0.0%", "0"]],
    });
    expect(await page.isVisible("#pd-verify-section")).toBe(true);

    const rows: [Record<string, unknown>, Partial<Awaited<ReturnType<typeof dialogView>>>][] = [
      [progress({ completed: 1, total: 2, bytesCopied: 1536, totalBytes: 4096, currentFile: "IMG_1.CR3", speedBps: 2 * 1048576, etaSecs: 125 }),
        { count: "1 / 2 files processed", bytes: "1.5 KB / 4.0 KB", current: "IMG_1.CR3", speed: "2.0 MB/s", eta: "About 2 min 5 s remaining", bars: [["50.0%", "50"], ["37.5%", "38"], ["0.0%", "0"]] }],
      // A remaining time of 0 is still a time while copying; a current file of "" is "Processing...".
      [progress({ completed: 2, total: 2, bytesCopied: 4096, totalBytes: 4096, speedBps: 1000, etaSecs: 0 }),
        { current: "Processing...", speed: "1 KB/s", eta: "About 0 s remaining", bars: [["100.0%", "100"], ["100.0%", "100"], ["0.0%", "0"]] }],
    ];
    for (const [payload, want] of rows) {
      await emit(page, "copy-progress", payload);
      expect(await dialogView(page)).toMatchObject(want);
    }

    const verifyRows: [Record<string, unknown>, Partial<Awaited<ReturnType<typeof dialogView>>>][] = [
      [{ completed: 0, total: 2, currentFile: "", bytesVerified: 0, totalBytes: 4096, speedBps: 0, etaSecs: null },
        { title: "Verifying...", verify: "0 / 2 files verified", current: "Processing...", speed: "—", eta: "—", count: "2 / 2 files processed" }],
      [{ completed: 1, total: 2, currentFile: "IMG_1.CR3", bytesVerified: 1, totalBytes: 4096, speedBps: 3 * 1048576, etaSecs: 4000 },
        { verify: "1 / 2 files verified", current: "IMG_1.CR3", speed: "3.0 MB/s", eta: "About 1 h 6 min remaining" }],
      // The last event: no file name (the previous stays), 0 s to go shows "—" in this phase.
      [{ completed: 2, total: 2, currentFile: "", bytesVerified: 4096, totalBytes: 4096, speedBps: 0, etaSecs: 0 },
        { verify: "2 / 2 files verified", current: "IMG_1.CR3", speed: "—", eta: "—", bars: [["100.0%", "100"], ["100.0%", "100"], ["100.0%", "100"]] }],
    ];
    for (const [payload, want] of verifyRows) {
      await emit(page, "verify-progress", payload);
      expect(await dialogView(page)).toMatchObject(want);
    }
    // Counts above the total: the fill stops at the end, the value does not.
    await emit(page, "verify-progress", { completed: 3, total: 2, currentFile: null, bytesVerified: 0, totalBytes: 0, speedBps: 0, etaSecs: null });
    expect((await dialogView(page)).bars[2]).toEqual(["100.0%", "150"]);

    // Escape, twice, does not dismiss the running job's dialog.
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    expect((await dialogView(page)).open).toBe(true);

    const report = {
      total: 2, succeeded: 1, failed: 1, skipped: 0, cancelled: false,
      failures: [{ filename: '<img src=x onerror="window.hacked=1">&amp;.CR3', reason: "Failed to read file: <b>I/O</b> & \"more\"" }],
    };
    await emit(page, "copy-completed", { report });
    await answer(page, "execute_copy", report);
    const shown = await page.evaluate(() => {
      const d = document.getElementById("progress-dialog")!;
      return {
        title: d.querySelector(".progress-title")!.textContent,
        stats: [...d.querySelectorAll(".result-stat")].map((b) => `${b.className}|${b.textContent}`),
        failures: [...d.querySelectorAll(".failure-item")].map((i) => [i.querySelector("strong")!.textContent, i.querySelector(".failure-reason")!.textContent]),
        elements: d.querySelectorAll(".failure-list img, .failure-list b").length,
        cancelSummary: d.querySelector(".cancel-summary"),
      };
    });
    expect(shown).toEqual({
      title: "Copy finished with 1 failure",
      stats: ["result-stat success|1Success", "result-stat skip|0Skipped", "result-stat error|1Failed"],
      failures: [[report.failures[0]!.filename, report.failures[0]!.reason]],
      elements: 0,
      cancelSummary: null,
    });
    expect(await page.evaluate(() => (window as unknown as { hacked?: number }).hacked)).toBeUndefined();

    // Late events find no progress layout and change nothing; Escape leaves the report up.
    await emit(page, "copy-progress", progress({ completed: 9, total: 9 }));
    await emit(page, "verify-progress", { completed: 9, total: 9, currentFile: "x", bytesVerified: 0, totalBytes: 0, speedBps: 0, etaSecs: 0 });
    await page.keyboard.press("Escape");
    expect(await page.evaluate(() => document.getElementById("progress-dialog")!.querySelector(".progress-title")!.textContent)).toBe("Copy finished with 1 failure");
    expect((await dialogView(page)).open).toBe(true);

    await page.click("#pd-close-btn");
    expect((await dialogView(page)).open).toBe(false);
    // The copied rows are done and unticked (the failure names no row of this list).
    expect(await page.evaluate(() => [document.getElementById("copy-btn")!.textContent, (document.getElementById("copy-btn") as HTMLButtonElement).disabled]))
      .toEqual(["Please select files to copy", true]);

    // The next job opens on a rebuilt progress layout, without the verification section.
    await page.click("#match-accordion-btn");
    await page.click("#select-all-btn");
    await page.click('input[name="verify-mode"][value="normal"]');
    await page.click("#copy-btn");
    await pending(page, "execute_copy");
    expect(await dialogView(page)).toMatchObject({ title: "Copying...", count: "0 / 0 files processed", current: "Preparing...", speed: "—", eta: "—" });
    expect(await page.isVisible("#pd-verify-section")).toBe(false);
    expect(await page.evaluate(() => [(document.getElementById("pd-cancel-btn") as HTMLButtonElement).disabled, document.getElementById("pd-cancel-btn")!.textContent]))
      .toEqual([false, "Cancel"]);

    // Cancel: the button says so at once; the report of a cancelled job counts the rest.
    const cancels = () => page.evaluate(() => (window as unknown as { sent: Sent[] }).sent.filter((m) => m.command === "cancel_copy").length);
    await page.click("#pd-cancel-btn");
    await answer(page, "cancel_copy", null);
    expect(await page.evaluate(() => [(document.getElementById("pd-cancel-btn") as HTMLButtonElement).disabled, document.getElementById("pd-cancel-btn")!.textContent]))
      .toEqual([true, "Cancelling..."]);
    // One cancel is enough, whenever it comes: later progress sends no other.
    expect(await cancels()).toBe(1);
    await emit(page, "copy-progress", progress({ completed: 1, total: 2 }));
    await emit(page, "copy-progress", progress({ completed: 2, total: 2 }));
    expect(await cancels()).toBe(1);
    expect(await page.textContent("#pd-cancel-btn")).toBe("Cancelling...");
    const cancelled = { total: 2, succeeded: 0, failed: 1, skipped: 0, cancelled: true, failures: [{ filename: "IMG_1.CR3", reason: "Cancelled" }] };
    await emit(page, "copy-completed", { report: cancelled });
    expect(await page.evaluate(() => {
      const d = document.getElementById("progress-dialog")!;
      return [d.querySelector(".progress-title")!.textContent, d.querySelector(".cancel-summary")!.textContent,
        [...d.querySelectorAll(".result-stat")].map((b) => `${b.className}|${b.textContent}`)];
    })).toEqual(["Cancelled", "Copied: 0, not processed: 1 (cancelled)",
      ["result-stat success|0Success", "result-stat skip|0Skipped", "result-stat error|1Failed", "result-stat cancel|1Unprocessed"]]);
    await answer(page, "execute_copy", cancelled);
    expect(problems).toEqual([]);
    await close();
  });

  it("shows the parallel part of the counts, and a cancelled job without unprocessed files", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-parallel-count": "6", "fernsift-lang": "en" } });
    await matchedPage(page, [result("IMG_1", true)]);
    await page.click("#copy-btn");
    await emit(page, "copy-progress", progress({ completed: 1, total: 1, bytesCopied: 0, totalBytes: 0 }));
    expect(await dialogView(page)).toMatchObject({ count: "1 / 1 file processed (concurrent: 6)", bytes: "0 B / 0 B", bars: [["100.0%", "100"], ["0.0%", "0"], ["0.0%", "0"]] });
    await emit(page, "copy-completed", { report: { total: 1, succeeded: 1, failed: 0, skipped: 0, cancelled: true, failures: [] } });
    expect(await page.evaluate(() => {
      const d = document.getElementById("progress-dialog")!;
      return [d.querySelector(".cancel-summary")!.textContent, d.querySelectorAll(".result-stat.cancel").length, d.querySelectorAll(".result-failures").length];
    })).toEqual(["Copied: 1, not processed: 0 (cancelled)", 0, 0]);
    await close();
  });

  it("offers skip-if-identical first and sends it", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    await matchedPage(page, [result("IMG_1", true)]);
    const options = await page.$$eval('input[name="conflict-mode"]', (inputs) =>
      inputs.map((i) => [(i as HTMLInputElement).value, i.parentElement!.textContent]));
    expect(options[0]).toEqual(["identical", "Skip if identical, otherwise rename"]);
    await page.click('input[name="conflict-mode"][value="identical"]');
    await page.click("#copy-btn");
    expect((await pending(page, "execute_copy")).args).toMatchObject({ conflictMode: "identical" });
    await close();
  });

  it("sends both companion options and shows the sidecars carried, left behind and noted", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    await matchedPage(page, [result("IMG_1", true), result("IMG_2", true)]);
    await page.click("#copy-sidecar-xmp");
    await page.click("#copy-shot-files");
    await page.click("#copy-btn");
    expect((await pending(page, "execute_copy")).args).toMatchObject({ copySidecarXmp: true, copyShotFiles: true });
    const left = { filename: "IMG_2.CR3.xmp", reason: "XMP: Failed to read file: Input/output error" };
    const report = {
      total: 2, succeeded: 2, failed: 0, skipped: 0, cancelled: false,
      failures: [left, { filename: "IMG_2.CR3", reason: "Failed to delete source file after copy: Permission denied" }],
      sidecarsCarried: 3, sidecarsNotCarried: [left], shotFilesCarried: 1,
      sidecarNotes: [{ filename: "IMG_1.xmp", reason: "Shared by IMG_1.CR3 and IMG_1.DNG; carried once" }],
    };
    await emit(page, "copy-completed", { report });
    await answer(page, "execute_copy", report);
    expect(await page.evaluate(() => {
      const d = document.getElementById("progress-dialog")!;
      const lines = (css: string) => [...d.querySelectorAll(`${css} .failure-item`)].map((i) => i.textContent);
      return {
        stats: [...d.querySelectorAll(".result-stat")].map((b) => `${b.className}|${b.textContent}`),
        headings: [...d.querySelectorAll("h3")].map((x) => x.textContent),
        failures: lines(".result-failures:not(.result-sidecars):not(.result-notes)"),
        left: lines(".result-sidecars"),
        notes: lines(".result-notes"),
      };
    })).toEqual({
      stats: ["result-stat success|2Success", "result-stat skip|0Skipped", "result-stat|0Failed",
        "result-stat sidecars|3Sidecars", "result-stat shot-files|1RAW+JPEG pairs"],
      headings: ["Failed Files", "Sidecars left behind", "Notes"],
      failures: ["IMG_2.CR3Failed to delete source file after copy: Permission denied"],
      left: ["IMG_2.CR3.xmpXMP: Failed to read file: Input/output error"],
      notes: ["IMG_1.xmpShared by IMG_1.CR3 and IMG_1.DNG; carried once"],
    });
    await close();
  });

  it("uses the slider's count for the next job without scanning again", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    await matchedPage(page, [result("IMG_1", true)]);
    await page.click("#settings-btn");
    await page.$eval("#parallel-count-slider", (s) => {
      (s as HTMLInputElement).value = "2";
      s.dispatchEvent(new Event("input"));
    });
    await page.click("#settings-dialog-close");
    await page.click("#copy-btn");
    expect((await pending(page, "execute_copy")).args).toMatchObject({ parallelCount: 2 });
    expect(await page.evaluate(() => (window as unknown as { sent: Sent[] }).sent.map((m) => m.command ?? m.kind)))
      .toEqual(["open-dialog", "scan_source_folder", "open-dialog", "scan_target_folder", "match_files", "open-dialog", "execute_copy"]);
    await close();
  });

  it("closes the dialog and shows the error when the job cannot start", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    await matchedPage(page, [result("IMG_1", true)]);
    await page.click("#copy-btn");
    await answer(page, "execute_copy", "Failed to create output folder: Permission denied", false);
    await page.waitForFunction(() => !(document.getElementById("progress-dialog") as HTMLDialogElement).open);
    expect(await page.evaluate(() => [
      document.getElementById("error-banner")!.textContent,
      getComputedStyle(document.getElementById("error-banner")!).display,
      document.getElementById("copy-btn")!.textContent,
    ])).toEqual(["Copy operation failed: Failed to create output folder: Permission denied", "block", "Copy 1 Selected File"]);
    await close();
  });
});

describe("workflow controller", () => {
  it("sends the stored extensions and the subfolder choice, and shows each step's errors", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en", "fernsift-custom-raw-extensions": '["x3f"]' } });
    await page.check("#target-include-subfolders");
    await page.click("#source-drop-zone");
    await answer(page, "open-dialog", "/picks");
    expect((await answer(page, "scan_source_folder", kept(1))).args).toEqual({ path: "/picks", sourceType: "jpeg", extraRawExtensions: ["x3f"], recursive: false, keep: true });
    await page.click("#target-drop-zone");
    await answer(page, "open-dialog", "/card");
    const scan = await answer(page, "scan_target_folder", "Folder not found: /card", false);
    expect(scan.args).toEqual({ path: "/card", targetType: "raw", extraRawExtensions: ["x3f"], recursive: true, keep: true });
    await page.waitForFunction(() => document.getElementById("error-banner")!.style.display !== "none");
    expect(await page.textContent("#error-banner")).toBe("Failed to load the folder to search: Folder not found: /card");
    expect(await page.textContent("#target-path-display")).toBe("Select or drop a folder");

    // The dialog itself may fail to open.
    await page.click("#output-drop-zone");
    await answer(page, "open-dialog", "no portal", false);
    await page.waitForFunction(() => document.getElementById("error-banner")!.textContent!.startsWith("Could not"));
    expect(await page.textContent("#error-banner")).toBe("Could not open dialog: no portal");
    await close();
  });

  it("drops the answer of a source scan made stale by a change of source type", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    await page.click("#target-drop-zone");
    await answer(page, "open-dialog", "/card");
    await answer(page, "scan_target_folder", kept(1));
    await page.click("#source-drop-zone");
    await answer(page, "open-dialog", "/picks");
    await pending(page, "scan_source_folder");
    await page.click('input[name="source-type"][value="raw"]');
    // The extraction folder is scanned again for the other kind...
    expect((await answer(page, "scan_target_folder", kept(1))).args).toMatchObject({ targetType: "jpeg" });
    // ...and the JPEG scan that was still running lands on a RAW source: it is not applied.
    await answer(page, "scan_source_folder", kept(1));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(null))));
    expect(await page.textContent("#source-path-display")).toBe("Select or drop a folder");
    expect(await page.evaluate(() => (window as unknown as { sent: Sent[] }).sent.filter((m) => m.command === "match_files").length)).toBe(0);
    await close();
  });

  it("maps drops from physical pixels to the zone under them at a scale of 2", async () => {
    const { page, close } = await openPage(h, { ...SCALED, storage: { "fernsift-lang": "en" } });
    const centre = (css: string) => page.$eval(css, (e) => { const r = e.getBoundingClientRect(); return { x: (r.left + r.width / 2) * 2, y: (r.top + r.height / 2) * 2 }; });
    const drag = (e: unknown) => page.evaluate((e) => window.__fernsiftIpc!.drag(e as never), e);
    const highlighted = () => page.$$eval(".drag-over", (es) => es.map((e) => e.id));

    const target = await centre("#target-drop-zone");
    await drag({ type: "over", position: target });
    expect(await highlighted()).toEqual(["target-drop-zone"]);
    await drag({ type: "over", position: await centre("#output-drop-zone") });
    expect(await highlighted()).toEqual(["output-drop-zone"]);
    await drag({ type: "over", position: await centre(".app-title") });
    expect(await highlighted()).toEqual([]);
    await drag({ type: "over", position: target });
    await drag({ type: "leave" });
    expect(await highlighted()).toEqual([]);

    // Only the first of several paths; nothing for a drop outside the zones.
    await drag({ type: "drop", paths: ["/elsewhere"], position: await centre(".app-title") });
    await drag({ type: "drop", paths: ["/card one", "/card two"], position: { x: target.x + 30, y: target.y } });
    expect((await answer(page, "scan_target_folder", kept(0))).args).toMatchObject({ path: "/card one" });
    expect(await highlighted()).toEqual([]);
    expect(await page.evaluate(() => (window as unknown as { sent: Sent[] }).sent.map((m) => m.command ?? m.kind))).toEqual(["scan_target_folder"]);
    await close();
  });

  it("hides the error banner 8 s after the first of two messages", async () => {
    const { page, close } = await openPage(h, { ...CLOCKED, storage: { "fernsift-lang": "en" } });
    const banner = () => page.evaluate(() => [document.getElementById("error-banner")!.style.display, document.getElementById("error-banner")!.textContent]);
    await page.click("#source-drop-zone");
    await answer(page, "open-dialog", "/a");
    await answer(page, "scan_source_folder", "first", false);
    await page.waitForFunction(() => document.getElementById("error-banner")!.style.display === "block");
    await page.clock.runFor(5000);
    await page.click("#source-drop-zone");
    await answer(page, "open-dialog", "/b");
    await answer(page, "scan_source_folder", "second", false);
    await page.waitForFunction(() => document.getElementById("error-banner")!.textContent!.endsWith("second"));
    await page.clock.runFor(3001);
    expect(await banner()).toEqual(["none", "Failed to load source: second"]);
    await close();
  });
});

describe("match list", () => {
  it("keeps only the rows near the view as elements with 100,000 rows", async () => {
    const { page, problems, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    await matchedPage(page, 100_000, false);
    expect(await page.textContent("#match-summary")).toBe("✓ 75,000 / 100,000 matched (75.0%)");
    await page.click("#match-accordion-btn");
    const view = () => page.evaluate(() => {
      const rows = [...document.querySelectorAll<HTMLElement>("#vl-tbody .vl-row")];
      return {
        count: rows.length,
        height: parseFloat(document.getElementById("vl-tbody")!.style.height),
        first: rows[0]?.querySelector(".vl-cell-name")!.textContent,
        last: rows.at(-1)?.querySelector(".vl-cell-name")!.textContent,
        lastTop: rows.at(-1)?.offsetTop,
      };
    });
    expect(await view()).toEqual({ count: 20, height: 3_600_000, first: "IMG_000000.CR3", last: "IMG_000019.jpg", lastTop: 684 });
    // A scroll of a few rows builds only the rows that come into range; the others are the same
    // elements. A tick builds them all again.
    const marked = () => page.$$eval("#vl-tbody .vl-row", (rs) => rs.map((r) => `${r.querySelector(".vl-cell-name")!.textContent}${"mark" in r ? "*" : ""}`));
    await page.$$eval("#vl-tbody .vl-row", (rs) => rs.forEach((r) => Object.assign(r, { mark: true })));
    await page.$eval("#vl-container", (c) => { c.scrollTop = 36 * 12; });
    await page.waitForFunction(() => document.querySelector("#vl-tbody .vl-row:last-child .vl-cell-name")!.textContent !== "IMG_000019.jpg");
    const afterScroll = await marked();
    expect(afterScroll.filter((n) => n.endsWith("*"))).toEqual(afterScroll.filter((n) => Number(n.slice(4, 10)) < 20));
    expect(afterScroll.filter((n) => !n.endsWith("*")).length).toBeGreaterThan(0);
    await page.click('#vl-tbody .row-check[data-position="13"]');
    await page.click('#vl-tbody .row-check[data-position="13"]');
    expect((await marked()).filter((n) => n.endsWith("*"))).toEqual([]);
    await page.$eval("#vl-container", (c) => { c.scrollTop = 0; });
    await page.waitForFunction(() => document.querySelector("#vl-tbody .vl-row .vl-cell-name")!.textContent === "IMG_000000.CR3");
    await page.$eval("#vl-container", (c) => { c.scrollTop = 36 * 50_000; });
    await page.waitForFunction(() => document.querySelector("#vl-tbody .vl-row .vl-cell-name")!.textContent !== "IMG_000000.CR3");
    expect(await view()).toEqual({ count: 30, height: 3_600_000, first: "IMG_049990.CR3", last: "IMG_050019.jpg", lastTop: 36 * 50_019 });
    await page.$eval("#vl-container", (c) => { c.scrollTop = c.scrollHeight; });
    await page.waitForFunction(() => document.querySelector("#vl-tbody .vl-row:last-child .vl-cell-name")!.textContent === "IMG_099999.jpg");

    // Filter to the unmatched rows: the scroll offset stays, the list ends where its rows end.
    await page.click("#match-section .filter-btn[data-filter=unmatched]");
    expect(await page.evaluate(() => [parseFloat(document.getElementById("vl-tbody")!.style.height), document.querySelector("#vl-tbody .vl-row:last-child .vl-cell-name")!.textContent]))
      .toEqual([36 * 25_000, "IMG_099999.jpg"]);

    // A tick far down the list changes the count at once and lives in the row.
    await page.click("#match-section .filter-btn[data-filter=matched]");
    await page.$eval("#vl-container", (c) => { c.scrollTop = 0; });
    await page.waitForFunction(() => document.querySelector("#vl-tbody .vl-row .vl-cell-name")!.textContent === "IMG_000000.CR3");
    await page.click('#vl-tbody .row-check[data-position="1"]');
    expect(await page.textContent("#selection-summary")).toBe("74,999 selected");
    await page.fill("#match-search", "IMG_00000");
    expect(await page.$$eval("#vl-tbody .row-check", (bs) => bs.map((b) => `${(b as HTMLInputElement).dataset.position}:${(b as HTMLInputElement).checked}`))).toEqual(
      ["0:true", "1:false", "2:true", "4:true", "5:true", "6:true", "8:true", "9:true"],
    );
    expect(problems).toEqual([]);
    await close();
  });

  it("shows 0 of 0 in the no-match colour for an empty selection", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    await matchedPage(page, []);
    expect(await page.evaluate(() => {
      const s = document.getElementById("match-summary")!;
      return [s.textContent, s.className, document.getElementById("vl-tbody")!.children.length, document.getElementById("copy-btn")!.textContent, (document.getElementById("copy-btn") as HTMLButtonElement).disabled];
    })).toEqual(["✓ 0 / 0 matched (0.0%)", "match-summary-inline no-match", 0, "Please select files to copy", true]);
    await close();
  });
});

// Issue 11: two cards with one name; the row waits for the user's choice, made with the keyboard.
describe("ambiguous names", () => {
  const candidate = (folder: string, size: number, captureTime: string | null, selected: boolean) => ({
    path: `/card/${folder}IMG_0005.CR3`,
    filename: "IMG_0005.CR3",
    size,
    folder,
    captureTime,
    camera: null,
    selected,
  });
  const rows = [
    result("IMG_1", true),
    {
      sourceBasename: "img_0005",
      sourceFilename: "IMG_0005.jpg",
      target: null,
      matched: false,
      status: "ambiguous",
      decidedBy: null,
      candidates: [candidate("a/", 1024, "2025-06-01T10:00:00", false), candidate("b/", 2048, null, false)],
      sourceCaptureTime: "2026-06-01T12:00:05+02:00",
      nearMiss: null,
      duplicateOf: null,
    },
    {
      ...result("IMG_0001-2", false),
      status: "missing",
      nearMiss: { kind: "editor-suffix", names: ["img_0001"], candidates: [{ ...candidate("", 1, null, false), filename: "IMG_0001.CR3" }] },
    },
  ];

  it("counts the row apart, holds the start button, and copies exactly the file chosen", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    await matchedPage(page, rows);
    const view = () =>
      page.evaluate(() => [
        document.getElementById("match-summary")!.textContent,
        document.getElementById("copy-btn")!.textContent,
        (document.getElementById("copy-btn") as HTMLButtonElement).disabled,
        document.getElementById("copy-reason")!.textContent,
      ]);
    expect(await view()).toEqual(["✓ 1 / 3 matched (33.3%) · 1 ambiguous", "Copy 1 Selected File", true, "1 row needs a choice"]);
    await page.click("#match-accordion-btn");
    await page.click('.filter-btn[data-filter="ambiguous"]');
    expect(await page.$$eval("#vl-tbody .vl-row", (r) => r.length)).toBe(1);
    expect(await page.textContent("#vl-tbody .vl-row .choose-btn")).toBe("Choose from 2");

    // Keyboard: the row's button opens the chooser with the first candidate focused.
    await page.focus("#vl-tbody .choose-btn");
    await page.keyboard.press("Enter");
    await answer(page, "candidate_preview", { url: "data:image/png;base64,iVBORw0KGgo=", width: 160, height: 120 });
    await answer(page, "candidate_preview", null);
    expect(await page.evaluate(() => [
      (document.getElementById("candidate-dialog") as HTMLDialogElement).open,
      document.getElementById("candidate-title")!.textContent,
      document.getElementById("candidate-pick-time")!.textContent,
      [...document.querySelectorAll("#candidate-list .candidate-name")].map((e) => e.textContent),
      [...document.querySelectorAll("#candidate-list .candidate-facts")].map((e) => e.textContent),
      (document.activeElement as HTMLInputElement).classList.contains("candidate-check"),
    ])).toEqual([
      true,
      "Choose the file for IMG_0005.jpg",
      "Pick's capture time: 2026-06-01 12:00:05 (UTC+02:00)",
      ["a/IMG_0005.CR3", "b/IMG_0005.CR3"],
      ["1.0 KB · 2025-06-01 10:00:00", "2.0 KB · No capture time"],
      true,
    ]);
    await page.keyboard.press("Tab");
    await page.keyboard.press("Space");
    await page.click("#candidate-done");
    expect(await view()).toEqual(["✓ 1 / 3 matched (33.3%)", "Copy 2 Selected Files", false, ""]);
    await page.click("#copy-btn");
    expect((await pending(page, "execute_copy")).args).toMatchObject({
      files: [
        { sourcePath: "/card/IMG_1.CR3", destinationFilename: "IMG_1.CR3" },
        { sourcePath: "/card/b/IMG_0005.CR3", destinationFilename: "IMG_0005.CR3" },
      ],
    });
    await close();
  });

  it("says why a name found nothing", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    await matchedPage(page, rows);
    await page.click("#match-accordion-btn");
    await page.click('.filter-btn[data-filter="unmatched"]');
    expect(await page.textContent("#vl-tbody .vl-row .vl-cell-name")).toBe(
      "IMG_0001-2.jpg — An edited copy's name? IMG_0001.CR3 is there",
    );
    await close();
  });
});

describe("accessibility", () => {

  it.each([["light", {}], ["dark", DARK]] as const)("%s theme: open match list, running job, report with failures", async (_theme, options) => {
    const { page, close } = await openPage(h, { ...options, storage: { "fernsift-lang": "en" } });
    await matchedPage(page, [result("IMG_1", true), result("IMG_2", false), result("IMG_3", true)]);
    await page.click("#match-accordion-btn");
    await page.click('#vl-tbody .row-check[data-position="2"]');
    expect(await seriousViolations(page)).toEqual([]);

    await page.click("#copy-btn");
    await emit(page, "copy-progress", progress({ completed: 1, total: 2, bytesCopied: 10, totalBytes: 20, currentFile: "IMG_1.CR3", speedBps: 5000, etaSecs: 3 }));
    expect(await seriousViolations(page)).toEqual([]);

    await emit(page, "copy-completed", { report: { total: 2, succeeded: 1, failed: 1, skipped: 0, cancelled: true, failures: [{ filename: "IMG_3.CR3", reason: "Cancelled" }] } });
    expect(await seriousViolations(page)).toEqual([]);
    await close();
  });
});

describe("a flow that shows the next step", () => {
  const reason = (page: Page) =>
    page.evaluate(() => {
      const r = document.getElementById("copy-reason")!;
      const b = document.getElementById("copy-btn")!.getBoundingClientRect();
      return { reason: r.hidden ? null : r.textContent, inView: b.top >= 0 && b.bottom <= window.innerHeight };
    });

  it("keeps the start button in view and says what is missing", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    expect(await reason(page)).toEqual({ reason: "Choose the selection in step 1", inView: true });
    await page.click("#source-drop-zone");
    await answer(page, "open-dialog", "/picks");
    await answer(page, "scan_source_folder", kept(2));
    expect(await reason(page)).toEqual({ reason: "Choose the folder to search in step 2", inView: true });
    await page.click("#target-drop-zone");
    await answer(page, "open-dialog", "/card");
    await answer(page, "scan_target_folder", kept(2));
    await answer(page, "match_files", [result("IMG_1", true), result("IMG_2", false)]);
    await page.waitForFunction(() => getComputedStyle(document.getElementById("match-section")!).display !== "none");
    expect(await reason(page)).toEqual({ reason: "Choose an output folder", inView: true });
    await page.click("#match-accordion-btn");
    await page.click("#deselect-all-btn");
    expect(await reason(page)).toEqual({ reason: "Select at least one file", inView: true });
    await page.click("#select-all-btn");
    await page.click("#output-drop-zone");
    await answer(page, "open-dialog", "/out");
    await page.waitForFunction(() => !(document.getElementById("copy-btn") as HTMLButtonElement).disabled);
    // Scrolled to either end, the button (with its count) is still on screen.
    for (const y of [0, 10_000]) {
      await page.evaluate((y) => window.scrollTo(0, y), y);
      expect(await reason(page)).toEqual({ reason: null, inView: true });
    }
    expect(await page.textContent("#copy-btn")).toBe("Copy 1 Selected File");
    await close();
  });

  it("offers the subfolders of a folder with nothing at its top level", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    await page.click("#target-drop-zone");
    await answer(page, "open-dialog", "/card");
    await answer(page, "scan_target_folder", kept(0));
    expect(await page.isVisible("#target-empty")).toBe(true);
    expect(await page.textContent("#target-empty")).toContain("No matching files directly in this folder.");
    await page.click("#target-include-btn");
    expect((await answer(page, "scan_target_folder", kept(5))).args).toMatchObject({ path: "/card", recursive: true });
    expect(await page.isChecked("#target-include-subfolders")).toBe(true);
    expect(await page.isVisible("#target-empty")).toBe(false);
    // The choice is remembered with the other options.
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("fernsift-options")))!)).toMatchObject({ targetIncludeSubfolders: true });
    await close();
  });

  it("uses picture files dropped on step 1 as the selection", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    await page.click("#target-drop-zone");
    await answer(page, "open-dialog", "/card");
    await answer(page, "scan_target_folder", kept(3));
    const zone = await page.$eval("#source-drop-zone", (e) => { const r = e.getBoundingClientRect(); return { x: r.left + 20, y: r.top + 10 }; });
    await page.evaluate((p) => window.__fernsiftIpc!.drag({ type: "drop", paths: ["/p/IMG_1.JPG", "/p/notes.txt", "/p/IMG_2.heic"], position: p } as never), zone);
    const match = await pending(page, "match_files");
    expect(match.args).toEqual({ sourceBasenames: ["img_1", "img_2"], sourceFilenames: ["IMG_1.JPG", "IMG_2.heic"], targetToken: "scan-3", compact: true });
    expect(await page.textContent("#source-path-display")).toBe("IMG_1.JPG, IMG_2.heic  (2 dropped files)");
    // All RAW files choose the RAW kind, and the folder to search is scanned for JPEG.
    await page.evaluate((p) => window.__fernsiftIpc!.drag({ type: "drop", paths: ["/p/A.CR3"], position: p } as never), zone);
    expect((await answer(page, "scan_target_folder", kept(1))).args).toMatchObject({ targetType: "jpeg" });
    expect(await page.isChecked('input[name="source-type"][value="raw"]')).toBe(true);
    await close();
  });

  it("marks each row with what the job did, and a moved file can no longer be ticked", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    await matchedPage(page, [result("IMG_1", true), result("IMG_2", true), result("IMG_3", true), result("IMG_4", false)]);
    await page.click("#match-accordion-btn");
    await page.click('input[name="operation-mode"][value="move"]');
    await page.click("#copy-btn");
    await pending(page, "execute_copy");
    await emit(page, "copy-completed", { report: { total: 3, succeeded: 1, failed: 1, skipped: 1, cancelled: false,
      failures: [{ filename: "IMG_2.CR3", reason: "Failed to read file: Input/output error" }], skippedFiles: ["IMG_3.CR3"] } });
    await page.click("#pd-close-btn");
    const rows = await page.$$eval("#vl-tbody .vl-row", (rs) => rs.map((r) => {
      const box = r.querySelector<HTMLInputElement>(".row-check")!;
      return [r.children[1]!.textContent, r.children[3]!.textContent, box.checked, box.disabled];
    }));
    expect(rows).toEqual([
      ["IMG_1.CR3", "✓ Moved", false, true],
      ["IMG_2.CR3", "✗ Failed", true, false],
      ["IMG_3.CR3", "– Skipped", false, false],
      ["IMG_4.jpg", "✗ Not found", false, true],
    ]);
    expect(await page.textContent("#copy-btn")).toBe("Move 1 Selected File");
    // "Select All" leaves the moved file out.
    await page.click("#select-all-btn");
    expect(await page.textContent("#copy-btn")).toBe("Move 2 Selected Files");
    await close();
  });

  it("remembers the options, each step's last folders and where its dialog was left", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    for (const folder of ["/a", "/b", "/c", "/d", "/b"]) {
      await page.click("#output-drop-zone");
      await answer(page, "open-dialog", folder);
    }
    await page.click('input[name="verify-mode"][value="strict"]');
    await page.click('input[name="conflict-mode"][value="rename"]');
    await page.check("#copy-sidecar-xmp");
    await page.reload();
    await page.waitForFunction(() => document.getElementById("copy-btn")?.textContent !== "");
    expect(await page.$$eval("#output-recent .recent-btn", (bs) => bs.map((b) => b.getAttribute("aria-label")))).toEqual(["/b", "/d", "/c"]);
    expect(await page.evaluate(() => ["verify-mode", "operation-mode", "conflict-mode"].map((n) => (document.querySelector(`input[name="${n}"]:checked`) as HTMLInputElement).value)))
      .toEqual(["strict", "copy", "rename"]);
    expect(await page.isChecked("#copy-sidecar-xmp")).toBe(true);
    // A recent folder is one click away; the dialog opens where it was left.
    await page.click('#output-recent .recent-btn[aria-label="/d"]');
    expect(await page.textContent("#output-path-display")).toBe("/d");
    await page.click("#output-drop-zone");
    expect((await pending(page, "open-dialog")).options).toMatchObject({ folder: "/b" });
    await close();
  });

  it("offers every file besides text files for a list", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    await page.click('input[name="source-type"][value="list"]');
    await page.click("#source-drop-zone");
    expect((await pending(page, "open-dialog")).options).toEqual({
      directory: false,
      title: "Select File",
      filters: [{ name: "Text files", extensions: ["txt"] }, { name: "All files", extensions: [] }],
    });
    await close();
  });

  it("follows a job that runs while the page starts", async () => {
    const job = {
      phase: "copy",
      progress: progress({ completed: 3, total: 8, bytesCopied: 3072, totalBytes: 8192, currentFile: "IMG_4.CR3", speedBps: 2048, etaSecs: 5 }),
      verifyProgress: null,
      options: { outputDir: "/out", verifyMode: "normal", operationMode: "move", conflictMode: "skip", copySidecarXmp: false, parallelCount: 1 },
      total: 8,
    };
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en", "test-running-job": JSON.stringify(job) } });
    await page.waitForFunction(() => (document.getElementById("progress-dialog") as HTMLDialogElement).open);
    expect(await page.evaluate(() => [document.getElementById("pd-count")!.textContent, document.getElementById("pd-current-file")!.textContent, document.getElementById("copy-btn")!.textContent]))
      .toEqual(["3 / 8 files processed", "IMG_4.CR3", "Moving..."]);
    await emit(page, "copy-completed", { report: { total: 8, succeeded: 8, failed: 0, skipped: 0, cancelled: false, failures: [] } });
    expect(await page.textContent("#progress-dialog .progress-title")).toBe("Copy complete");
    await close();
  });
});

describe("screen readers and keyboard", () => {
  it("announces the summary and the result, and names the job dialog after its state", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    expect(await page.getAttribute("#announcer", "aria-live")).toBe("polite");
    await matchedPage(page, [result("IMG_1", true), result("IMG_2", false)]);
    await page.waitForFunction(() => document.getElementById("announcer")!.textContent !== "");
    expect(await page.textContent("#announcer")).toBe("✓ 1 / 2 matched (50.0%)");
    await page.click("#copy-btn");
    expect(await page.getAttribute("#progress-dialog", "aria-label")).toBe("Copying...");
    // Once every file is copied, the checks go on: title and name say verifying.
    await emit(page, "copy-progress", progress({ completed: 1, total: 1, bytesCopied: 1, totalBytes: 1 }));
    await emit(page, "verify-progress", { completed: 0, total: 1, currentFile: "", bytesVerified: 0, totalBytes: 1, speedBps: 0, etaSecs: null });
    expect(await page.getAttribute("#progress-dialog", "aria-label")).toBe(await page.textContent("#progress-dialog .progress-title"));
    await emit(page, "copy-completed", { report: { total: 1, succeeded: 1, failed: 0, skipped: 0, cancelled: false, failures: [] } });
    expect(await page.evaluate(() => {
      const d = document.getElementById("progress-dialog")!;
      const text = (attr: string) => d.getAttribute(attr)!.split(" ").map((id) => document.getElementById(id)?.textContent);
      return [text("aria-labelledby"), text("aria-describedby")];
    })).toEqual([["Copy complete"], ["1 succeeded, 0 skipped, 0 failed, 0 not verified, 0 not processed"]]);
    // The modal dialog makes the rest of the page inert: its own region speaks.
    await page.waitForFunction(() => document.getElementById("pd-announcer")!.textContent!.startsWith("Copy complete"));
    expect(await page.textContent("#pd-announcer")).toBe("Copy complete: 1 succeeded, 0 skipped, 0 failed");
    expect(await page.getAttribute("#pd-announcer", "aria-live")).toBe("polite");
    await close();
  });

  it("has the grid's header row with column headers, reaches unmatched rows by Tab, and rings drop zones", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    await matchedPage(page, [result("IMG_1", true), result("IMG_2", false)]);
    await page.click("#match-accordion-btn");
    const cdp = await page.context().newCDPSession(page);
    const { nodes } = (await cdp.send("Accessibility.getFullAXTree")) as { nodes: { nodeId: string; parentId?: string; role?: { value: string }; name?: { value: string } }[] };
    const byId = new Map(nodes.map((n) => [n.nodeId, n]));
    const inGrid = (n: (typeof nodes)[number]) => {
      for (let p = n.parentId; p; p = byId.get(p)?.parentId) if (byId.get(p)?.role?.value === "grid") return true;
      return false;
    };
    expect(nodes.filter((n) => n.role?.value === "columnheader" && inGrid(n)).map((n) => n.name?.value))
      .toEqual(["Select / deselect all", "Filename", "Size", "Status"]);

    // The unmatched row takes the focus itself.
    await page.focus('#vl-tbody .row-check[data-position="0"]');
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => {
      const el = document.activeElement as HTMLElement;
      return [el.classList.contains("vl-row"), el.textContent];
    })).toEqual([true, "IMG_2.jpg—✗ Not found"]);

    await page.focus("#lang-btn");
    for (let i = 0; i < 12 && (await page.evaluate(() => document.activeElement?.id)) !== "source-drop-zone"; i++) await page.keyboard.press("Tab");
    expect(await page.$eval("#source-drop-zone", (e) => [document.activeElement === e, getComputedStyle(e).outlineStyle, getComputedStyle(e).outlineWidth]))
      .toEqual([true, "solid", "2px"]);
    await close();
  });
});

describe("a long matching", () => {
  it("says how far the reading of capture times is, then takes rows sent in parts", async () => {
    const { page, problems, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    await page.click("#source-drop-zone");
    await answer(page, "open-dialog", "/picks");
    await answer(page, "scan_source_folder", kept(3));
    await page.click("#target-drop-zone");
    await answer(page, "open-dialog", "/card");
    await answer(page, "scan_target_folder", kept(4));
    const match = await pending(page, "match_files");
    const shown = () =>
      page.evaluate(() => {
        const box = document.getElementById("match-progress")!;
        const bar = document.getElementById("match-progress-bar") as HTMLProgressElement;
        return { hidden: box.hidden, text: box.textContent?.trim(), value: bar.value, max: bar.max };
      });

    // A reading that ends at once shows nothing; one that goes on shows its count.
    await emit(page, "match-progress", { done: 1, total: 6 });
    expect((await shown()).hidden).toBe(true);
    await page.waitForTimeout(450);
    await emit(page, "match-progress", { done: 3, total: 6 });
    expect(await shown()).toEqual({ hidden: false, text: "Reading capture times… 3 of 6 files", value: 3, max: 6 });

    // The answer as the window sends a long one: a header, then its parts on request.
    await page.evaluate((id) => {
      const w = window as unknown as { settle: Map<number, { resolve: (text: string) => void }>; sent: { id: number; answered?: boolean }[] };
      w.sent.find((m) => m.id === id)!.answered = true;
      w.settle.get(id)!.resolve("\u0001" + JSON.stringify({ id: 7, parts: 2, path: [], skeleton: [] }));
    }, match.id);
    for (const [index, rows] of [[0, [result("IMG_1", true)]], [1, [result("IMG_2", true), result("IMG_3", false)]]] as const) {
      // A part request carries the header's id; the scripted core numbers it by its place.
      await page.waitForFunction(
        (index) => (window as unknown as { sent: (Sent & { index?: number })[] }).sent.some((m) => m.kind === "part" && m.index === index),
        index,
      );
      await page.evaluate(
        ([index, rows]) => {
          const w = window as unknown as { settle: Map<number, { resolve: (text: string) => void }>; sent: (Sent & { index?: number; answered?: boolean })[] };
          const place = w.sent.findIndex((m) => m.kind === "part" && m.index === index);
          w.sent[place]!.answered = true;
          w.settle.get(place + 1)!.resolve(JSON.stringify(rows));
        },
        [index, rows] as const,
      );
    }
    await page.waitForFunction(() => getComputedStyle(document.getElementById("match-section")!).display !== "none");
    expect(await page.evaluate(() => document.getElementById("match-summary")!.textContent)).toContain("2 / 3");
    expect((await shown()).hidden).toBe(true);
    expect(problems).toEqual([]);
    await close();
  });
});
