// Page start-up, in order: theme and language, the job dialog, settings, the match list, the
// three steps, the start button, the core's job events, language changes, one render, then the
// paths the program was started with; a running job is followed, and unfinished ones offered.
// A failure is reported on the console and the page keeps whatever was bound before it.
import { openChooser } from "./chooser";
import { applyTexts, chooseStartLanguage, onLanguageChange, startLanguage } from "./i18n";
import { bindMatchSection, createMatchList } from "./match-list";
import { readParallel } from "./prefs";
import { createProgressDialog } from "./progress";
import { startSettings } from "./settings";
import { openLaunchPaths } from "./launch";
import { readOptions } from "./remember";
import { initialState, resetState, state, update } from "./state";
import { startTheme } from "./theme";
import { renderView } from "./view";
import {
  bindOutputStep,
  bindProofActions,
  bindStartButton,
  bindSteps,
  offerUnfinishedJobs,
  reattachRunningJob,
  subscribeJobEvents,
} from "./workflow";

function start(): void {
  try {
    resetState({ ...initialState(readParallel()), ...readOptions() });
    startTheme();
    chooseStartLanguage();
    startLanguage();
    createProgressDialog();
    startSettings({ onParallelChange: (parallelCount) => update({ parallelCount }) });
    createMatchList(renderView, (position) => openChooser(position, renderView));
    bindSteps();
    // The subfolder box keeps its own state; it starts as it was left.
    (document.getElementById("target-include-subfolders") as HTMLInputElement).checked = state().targetIncludeSubfolders;
    bindMatchSection(renderView);
    bindOutputStep();
    bindStartButton();
    bindProofActions();
    subscribeJobEvents();
    onLanguageChange(() => {
      applyTexts();
      renderView();
    });
    renderView();
    // A job that still runs is followed; jobs an earlier run left unfinished are offered after.
    void reattachRunningJob().then(() => offerUnfinishedJobs());
    openLaunchPaths();
  } catch (error) {
    console.error("Fernsift start-up failed:", error);
  } finally {
    document.documentElement.removeAttribute("data-starting");
  }
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", start, { once: true });
} else {
  start();
}
