// Jobs an earlier run left unfinished, offered at start, and undoing a job from its report, in
// Chromium with the core's side of the bridge played by the test (see scripted-core.ts).
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { artifactPath, contextFor, openPage, seriousViolations, startHarness, type Harness } from "./harness";
import { answer, emit, installScriptedCore, matchedPage, pending, progress, result, type Sent } from "./scripted-core";

let h: Harness;

beforeAll(async () => {
  h = await startHarness();
  await (await contextFor(h)).addInitScript(installScriptedCore);
});
afterAll(async () => {
  await h?.close();
});

/** What the job dialog shows and how a screen reader names it. */
const dialog = (page: Page) =>
  page.evaluate(() => {
    const d = document.getElementById("progress-dialog") as HTMLDialogElement;
    const ids = (attr: string) => (d.getAttribute(attr) ?? "").split(" ").filter(Boolean);
    const textOf = (id: string) => document.getElementById(id)?.textContent ?? null;
    return {
      open: d.open,
      title: d.querySelector(".progress-title")?.textContent ?? null,
      name: d.getAttribute("aria-label") ?? ids("aria-labelledby").map(textOf).join(" "),
      description: ids("aria-describedby").map(textOf),
      buttons: [...d.querySelectorAll(".progress-actions button")].map((b) => [b.textContent, (b as HTMLButtonElement).disabled]),
      focus: document.activeElement?.textContent ?? null,
    };
  });

const commands = (page: Page) =>
  page.evaluate(() => (window as unknown as { sent: Sent[] }).sent.map((m) => m.command ?? m.kind));

const announced = (page: Page, start: string) =>
  page.waitForFunction((start) => document.getElementById("pd-announcer")!.textContent!.startsWith(start), start).then(() =>
    page.textContent("#pd-announcer"));

const job = (id: string, startedAt: string, more: Record<string, unknown> = {}) => ({
  id, outputDir: `/out/${id}`, operationMode: "copy", verifyMode: "normal", total: 4, published: 1, startedAt, ...more,
});

describe("interrupted jobs", () => {
  it("offers each, newest first: finish runs it as a job, discard says what it cleaned, Escape leaves it", async () => {
    const { page, problems, close } = await openPage(h, { storage: { "fernsift-lang": "en", "test-interrupted-jobs": "ask" } });
    await answer(page, "interrupted_jobs", {
      jobs: [
        job("old", "2026-12-17T08:00:00Z"),
        job("new", "2026-12-17T22:30:00Z", { operationMode: "move", verifyMode: "strict", total: 5, published: 2, outputDir: '/out/<b>"new"</b>' }),
        job("mid", "2026-12-17T12:00:00Z", { total: 1, published: 0 }),
      ],
    });
    await page.waitForFunction(() => (document.getElementById("progress-dialog") as HTMLDialogElement).open);
    const started = await page.evaluate(() =>
      new Intl.DateTimeFormat("en", { dateStyle: "medium", timeStyle: "short" }).format(new Date("2026-12-17T22:30:00Z")));
    expect(await dialog(page)).toEqual({
      open: true,
      title: "A move was interrupted",
      name: "A move was interrupted",
      description: [
        "Unfinished job 1 of 3",
        "2 of 5 files were done when it stopped.",
        '/out/<b>"new"</b>',
        `Started ${started}`,
        expect.stringMatching(/^Finishing it checks what was already written/),
      ],
      buttons: [["Finish the interrupted job", false], ["Discard", false], ["Not now", false]],
      focus: "Finish the interrupted job",
    });
    expect(await page.locator("#progress-dialog b").count()).toBe(0);
    expect(await seriousViolations(page)).toEqual([]);
    await page.screenshot({ path: artifactPath("resume-offer.png") });

    // Finish: the job dialog as for a job started here (strict: with its checks), then the report.
    await page.keyboard.press("Enter");
    expect((await pending(page, "resume_job")).args).toEqual({ id: "new", action: "finish", reportFiles: "notable" });
    expect(await dialog(page)).toMatchObject({ title: "Copying...", buttons: [["Cancel", false]] });
    expect(await page.isVisible("#pd-verify-section")).toBe(true);
    expect(await page.textContent("#copy-btn")).toBe("Copying...");
    await emit(page, "copy-progress", progress({ completed: 3, total: 5, bytesCopied: 3, totalBytes: 5 }));
    expect(await page.textContent("#pd-count")).toMatch(/^3 \/ 5 files processed/);
    const report = { total: 5, succeeded: 5, failed: 0, skipped: 0, cancelled: false, failures: [], operationMode: "move", outputDir: "/out/new", jobId: "new" };
    await emit(page, "copy-completed", { report });
    await answer(page, "resume_job", report);
    expect(await dialog(page)).toMatchObject({ title: "Move complete", focus: "Close" });
    expect((await dialog(page)).buttons.map((b) => b[0])).toEqual(["Save report…", "Copy list of missing names", "Undo this job…", "Close"]);
    await page.click("#pd-close-btn");

    // The next one, once the report is closed.
    await page.waitForFunction(() => document.getElementById("pd-resume-title")?.textContent === "A copy was interrupted");
    expect((await dialog(page)).description.slice(0, 2)).toEqual(["Unfinished job 2 of 3", "0 of 1 file was done when it stopped."]);
    await page.click("#pd-resume-discard-btn");
    expect(await dialog(page)).toMatchObject({ buttons: [["Finish the interrupted job", true], ["Discard", true], ["Not now", true]] });
    expect(await page.textContent("#pd-resume-status")).toBe("Discarding...");
    expect((await answer(page, "resume_job", { discarded: true, temporariesRemoved: 1, keptRestored: 2 })).args).toEqual({ id: "mid", action: "discard" });
    expect(await dialog(page)).toMatchObject({
      title: "Interrupted job discarded",
      name: "Interrupted job discarded",
      description: ["1 unfinished temporary file removed. Whatever the job had finished stays as it is."],
      focus: "Close",
    });
    expect(await page.textContent("#progress-dialog .progress-title + p + p")).toBe("2 files it had set aside were put back.");
    expect(await announced(page, "Interrupted job discarded")).toBe(
      "Interrupted job discarded: 1 unfinished temporary file removed. Whatever the job had finished stays as it is.");
    await page.click("#pd-close-btn");

    // The last: Escape is "Not now", and nothing more is asked of the core.
    await page.waitForFunction(() => document.getElementById("pd-resume-position")?.textContent === "Unfinished job 3 of 3");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !(document.getElementById("progress-dialog") as HTMLDialogElement).open);
    expect(await commands(page)).toEqual(["interrupted_jobs", "resume_job", "resume_job"]);
    expect(problems).toEqual([]);
    await close();
  });

  it("shows why a job could not be finished, then offers the next", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en", "test-interrupted-jobs": "ask" } });
    await answer(page, "interrupted_jobs", { jobs: [job("a", "2026-12-17T09:00:00Z"), job("b", "not a time")] });
    await page.waitForFunction(() => document.getElementById("pd-resume-finish-btn") !== null);
    // One without a readable start comes last and says nothing of its start.
    await page.click("#pd-resume-finish-btn");
    await answer(page, "resume_job", "The job's journal cannot be read: Permission denied", false);
    expect(await dialog(page)).toMatchObject({
      title: "Could not finish the interrupted job",
      description: ["The job's journal cannot be read: Permission denied"],
      focus: "Close",
    });
    expect(await page.textContent("#copy-btn")).not.toBe("Copying...");
    await page.click("#pd-close-btn");
    await page.waitForFunction(() => document.getElementById("pd-resume-finish-btn") !== null);
    expect((await dialog(page)).description).toEqual([
      "Unfinished job 2 of 2", "1 of 4 files were done when it stopped.", "/out/b", expect.stringMatching(/^Finishing/),
    ]);
    await page.click("#pd-resume-later-btn");
    await page.waitForFunction(() => !(document.getElementById("progress-dialog") as HTMLDialogElement).open);
    await close();
  });
});

/** The rendered rows: name, status, ticked, disabled. */
const rows = (page: Page) =>
  page.$$eval("#vl-tbody .vl-row", (rs) => rs.map((r) => {
    const box = r.querySelector<HTMLInputElement>(".row-check")!;
    return [r.children[1]!.textContent, r.children[3]!.textContent, box.checked, box.disabled];
  }));

describe("undo", () => {
  it("asks first, counts its steps, says what it did, and puts the job's rows back", async () => {
    const { page, problems, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    await matchedPage(page, [result("IMG_1", true), result("IMG_2", true), result("IMG_3", false)]);
    await page.click("#match-accordion-btn");
    await page.click('input[name="operation-mode"][value="move"]');
    const before = await rows(page);
    await page.click("#copy-btn");
    await pending(page, "execute_copy");
    const report = { total: 2, succeeded: 2, failed: 0, skipped: 0, cancelled: false, failures: [], operationMode: "move", outputDir: "/out", jobId: "j1" };
    await emit(page, "copy-completed", { report });
    await answer(page, "execute_copy", report);
    await page.waitForFunction(() => document.querySelector("#vl-tbody .vl-row")?.children[3]?.textContent === "✓ Moved");

    // Declined: the report again, as it was.
    await page.click("#pd-undo-btn");
    expect(await dialog(page)).toEqual({
      open: true,
      title: "Undo this move?",
      name: "Undo this move?",
      description: [
        "The copies this job made are removed from the output folder, and the files it moved or replaced are put back from the Trash. A copy you have changed since then is left as it is.",
        "/out",
      ],
      buttons: [["Don't undo", false], ["Undo", false]],
      focus: "Don't undo",
    });
    expect(await announced(page, "Undo this move?")).toBe(
      "Undo this move? The copies this job made are removed from the output folder, and the files it moved or replaced are put back from the Trash. A copy you have changed since then is left as it is.");
    await page.keyboard.press("Escape");
    expect(await dialog(page)).toMatchObject({ title: "Move complete", open: true });
    await page.click("#pd-undo-btn");
    await page.click("#pd-undo-back-btn");
    expect(await dialog(page)).toMatchObject({ title: "Move complete" });

    await page.click("#pd-undo-btn");
    await page.click("#pd-undo-confirm-btn");
    expect((await pending(page, "undo_job")).args).toEqual({ id: "j1" });
    expect(await dialog(page)).toMatchObject({ title: "Undoing...", name: "Undoing...", buttons: [] });
    // A job's events find no job layout in the undo's.
    await emit(page, "copy-progress", progress({ completed: 9, total: 9 }));
    await emit(page, "undo-progress", { done: 1, total: 4 });
    expect(await page.evaluate(() => [document.getElementById("pd-count")!.textContent, document.getElementById("pd-bar-files")!.getAttribute("aria-valuenow"),
      document.getElementById("pd-bar-files")!.getAttribute("aria-label")])).toEqual(["1 / 4", "25", "Changes undone"]);
    await answer(page, "undo_job", { jobId: "j1", complete: true, outputsRemoved: 2, restored: 2, manifestRestored: true, kept: [] });
    expect(await dialog(page)).toMatchObject({
      title: "Job undone",
      description: ["Copies removed: 2, files put back: 2, left as they are: 0"],
      buttons: [["Close", false]],
      focus: "Close",
    });
    expect(await page.$$eval("#progress-dialog .undo-note", (ps) => ps.map((p) => p.textContent))).toEqual([
      "Everything is back as it was before the job.", "The output folder's SHA256SUMS is back as it was."]);
    expect(await announced(page, "Job undone")).toBe("Job undone: Copies removed: 2, files put back: 2, left as they are: 0");
    await page.click("#pd-close-btn");

    // The files are back where they were found: the rows are as before the job.
    expect(await rows(page)).toEqual(before);
    expect(await page.textContent("#copy-btn")).toBe("Move 2 Selected Files");

    // Its report, opened again, no longer offers to undo it.
    await page.click("#settings-btn");
    await page.click("#last-report-btn");
    await answer(page, "last_report", report);
    await page.waitForFunction(() => document.getElementById("pd-result-title")?.textContent === "Move complete");
    expect(await page.locator("#pd-undo-btn").count()).toBe(0);
    expect(problems).toEqual([]);
    await close();
  });

  it("from the last report: what was kept and why, a refusal, and rows another job marked matched again", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-lang": "en" } });
    await matchedPage(page, [result("IMG_1", true)]);
    await page.click("#copy-btn");
    await pending(page, "execute_copy");
    // A job that kept no journal, and one that wrote nothing, offer no undo.
    await answer(page, "execute_copy", { total: 1, succeeded: 1, failed: 0, skipped: 0, cancelled: false, failures: [] });
    await page.waitForFunction(() => document.getElementById("pd-result-title")?.textContent === "Copy complete");
    expect(await page.locator("#pd-undo-btn").count()).toBe(0);
    await page.click("#pd-close-btn");
    await page.waitForFunction(() => document.querySelector("#vl-tbody .vl-row")?.children[3]?.textContent === "✓ Copied");
    await page.click("#settings-btn");
    await page.click("#last-report-btn");
    await answer(page, "last_report", { total: 1, succeeded: 0, failed: 0, skipped: 1, cancelled: false, failures: [], jobId: "j0", skippedFiles: ["IMG_1.CR3"] });
    await page.waitForFunction(() => document.getElementById("pd-result-title") !== null);
    expect(await page.locator("#pd-undo-btn").count()).toBe(0);
    await page.click("#pd-close-btn");

    // An older job's report: undone in part; the rows came from another job, so they are matched again.
    await page.click("#settings-btn");
    await page.click("#last-report-btn");
    await answer(page, "last_report", { total: 3, succeeded: 3, failed: 0, skipped: 0, cancelled: false, failures: [], jobId: "j-old", outputDir: "/out" });
    await page.click("#pd-undo-btn");
    expect((await dialog(page)).title).toBe("Undo this copy?");
    expect(await seriousViolations(page)).toEqual([]);
    await page.screenshot({ path: artifactPath("undo-question.png") });
    await page.click("#pd-undo-confirm-btn");
    await answer(page, "undo_job", {
      jobId: "j-old", complete: false, outputsRemoved: 2, restored: 0, manifestRestored: false,
      kept: [{ path: "/out/<i>IMG_3</i>.CR3", reason: "Changed since the job" }],
    });
    expect(await dialog(page)).toMatchObject({ title: "Job undone, except for 1 file", description: ["Copies removed: 2, files put back: 0, left as they are: 1"] });
    expect(await page.$$eval("#progress-dialog .result-kept .failure-item", (items) => items.map((i) => [i.querySelector("strong")!.textContent, i.querySelector(".failure-reason")!.textContent])))
      .toEqual([["/out/<i>IMG_3</i>.CR3", "Changed since the job"]]);
    expect(await page.locator("#progress-dialog i, #progress-dialog .undo-note").count()).toBe(0);
    expect(await seriousViolations(page)).toEqual([]);
    await page.screenshot({ path: artifactPath("undo-kept.png") });
    await page.click("#pd-close-btn");
    expect((await pending(page, "match_files")).args).toMatchObject({ targetToken: "scan-1" });

    // The core refuses: its reason is shown.
    await page.click("#settings-btn");
    await page.click("#last-report-btn");
    await answer(page, "last_report", { total: 1, succeeded: 1, failed: 0, skipped: 0, cancelled: false, failures: [], jobId: "j-gone" });
    await page.click("#pd-undo-btn");
    await page.click("#pd-undo-confirm-btn");
    await answer(page, "undo_job", "This job can no longer be undone", false);
    expect(await dialog(page)).toMatchObject({ title: "Could not undo the job", description: ["This job can no longer be undone"], focus: "Close" });
    expect(await announced(page, "Could not undo")).toBe("Could not undo the job: This job can no longer be undone");
    await close();
  });
});
