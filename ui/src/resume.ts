// Jobs the last run left unfinished (the program was killed, the computer lost power): at start
// the page asks the core for them and offers each in turn, newest first — finish it (the job runs
// again as a job of its own, with its progress and its report) or discard it (only its leftover
// temporaries go), or leave it for the next start.
import { announce } from "./announce";
import { el, textButton as button } from "./dom";
import { errorText, invoke } from "./bridge";
import { formatCount } from "./format";
import { currentLanguage, translate, translateCount } from "./i18n";
import { closeProgressDialog, presentChoice, presentResult, showFailure } from "./progress";
import type { DiscardOutcome, InterruptedJob } from "./records";

export interface ResumeHooks {
  /**
   * Runs the job to its end with the job dialog; `then` runs once its report (or its failure)
   * has been closed.
   */
  finish(job: InterruptedJob, then: () => void): void;
  /** Whether the page is busy with a job of its own: then nothing is offered. */
  busy(): boolean;
}

/** The jobs to offer, newest first (by their start; the same start keeps the core's order). */
export function offerOrder(jobs: readonly InterruptedJob[]): InterruptedJob[] {
  return jobs
    .map((job, at) => ({ job, at, time: Date.parse(job.startedAt) }))
    .sort((a, b) => (Number.isNaN(b.time) ? -Infinity : b.time) - (Number.isNaN(a.time) ? -Infinity : a.time) || a.at - b.at)
    .map((e) => e.job);
}

/** When the job started, in the page's language; null when the core's time cannot be read. */
export function startedText(startedAt: string, language: string = currentLanguage()): string | null {
  const time = Date.parse(startedAt);
  if (Number.isNaN(time)) return null;
  return new Intl.DateTimeFormat(language, { dateStyle: "medium", timeStyle: "short" }).format(new Date(time));
}


/** Asks the core for interrupted jobs and offers them one after another. */
export async function offerInterruptedJobs(hooks: ResumeHooks): Promise<void> {
  let jobs: InterruptedJob[];
  try {
    const answer = await invoke<{ jobs?: InterruptedJob[] }>("interrupted_jobs", {});
    jobs = Array.isArray(answer?.jobs) ? answer.jobs : [];
  } catch (error) {
    // A core without journals, or none readable: nothing to offer.
    console.warn("Fernsift: no interrupted jobs:", errorText(error));
    return;
  }
  const queue = offerOrder(jobs);
  for (let k = 0; k < queue.length; k++) {
    if (hooks.busy()) return;
    await offer(queue[k]!, k + 1, queue.length, hooks);
  }
}

function offer(job: InterruptedJob, position: number, count: number, hooks: ResumeHooks): Promise<void> {
  return new Promise<void>((resolve) => {
    const op = job.operationMode === "move" ? "move" : "copy";
    const title = el("h2", "progress-title", translate(`resume.title.${op}`), "pd-resume-title");
    title.dataset.i18n = `resume.title.${op}`;
    const body: HTMLElement[] = [];
    const describedBy: string[] = [];
    if (count > 1) {
      body.push(el("p", "resume-position", translate("resume.position", { completed: formatCount(position), total: formatCount(count) }), "pd-resume-position"));
      describedBy.push("pd-resume-position");
    }
    const done = el(
      "p",
      "resume-done",
      translateCount("resume.progress", job.total, { completed: formatCount(job.published), total: formatCount(job.total) }),
      "pd-resume-progress",
    );
    body.push(done);
    describedBy.push("pd-resume-progress");
    const folder = el("div", "result-output");
    const label = el("span", "result-output-label", translate("result.output_folder"));
    label.dataset.i18n = "result.output_folder";
    folder.append(label, el("span", "result-output-path", job.outputDir, "pd-resume-folder"));
    body.push(folder);
    describedBy.push("pd-resume-folder");
    const started = startedText(job.startedAt);
    if (started !== null) {
      body.push(el("p", "resume-started", translate("resume.started", { time: started }), "pd-resume-started"));
      describedBy.push("pd-resume-started");
    }
    const hint = el("p", "resume-hint", translate("resume.hint"), "pd-resume-hint");
    hint.dataset.i18n = "resume.hint";
    body.push(hint);
    describedBy.push("pd-resume-hint");

    const finish = button("pd-resume-finish-btn", "btn btn-primary", "resume.finish");
    const discard = button("pd-resume-discard-btn", "btn btn-secondary", "resume.discard");
    const later = button("pd-resume-later-btn", "btn btn-secondary", "resume.later");
    const status = el("p", "result-status", undefined, "pd-resume-status");
    status.setAttribute("role", "status");
    body.push(status);
    let answered = false;
    const answer = (): boolean => {
      if (answered) return false;
      answered = true;
      for (const b of [finish, discard, later]) b.disabled = true;
      return true;
    };
    finish.addEventListener("click", () => {
      if (answer()) hooks.finish(job, resolve);
    });
    discard.addEventListener("click", () => {
      if (!answer()) return;
      status.textContent = translate("resume.discarding");
      void discardJob(job).then(resolve);
    });
    const leave = () => {
      if (!answer()) return;
      closeProgressDialog();
      resolve();
    };
    later.addEventListener("click", leave);
    presentChoice({ title, body, describedBy, actions: [finish, discard, later], focus: finish, onEscape: leave });
  });
}

/** Discards the job and shows what was cleaned up; resolves once that has been closed. */
function discardJob(job: InterruptedJob): Promise<void> {
  return new Promise<void>((resolve) => {
    invoke<DiscardOutcome>("resume_job", { id: job.id, action: "discard" })
      .then((outcome) => {
        const title = el("h2", "progress-title", translate("resume.discarded.title"), "pd-result-title");
        const removed = outcome.temporariesRemoved ?? 0;
        const summary = el(
          "p",
          "resume-done",
          translateCount("resume.discarded.summary", removed, { count: formatCount(removed) }),
          "pd-result-summary",
        );
        const body: HTMLElement[] = [summary];
        const restored = outcome.keptRestored ?? 0;
        if (restored > 0) body.push(el("p", "resume-done", translateCount("resume.discarded.restored", restored, { count: formatCount(restored) })));
        presentResult({ title, summary, body }, [], resolve);
        announce(translate("announce.outcome", { title: title.textContent ?? "", summary: summary.textContent ?? "" }));
      })
      .catch((error) => showFailure(translate("resume.discard_failed"), errorText(error), resolve));
  });
}
