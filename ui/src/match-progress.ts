// Progress of a matching that reads capture times (names several files answer to): shown under
// step 2 once the reading has taken more than a moment, said once to a screen reader, hidden
// when the matching ends.
import { announce } from "./announce";
import { byId } from "./dom";
import { formatCount } from "./format";
import { translate } from "./i18n";

/** The payload of the core's "match-progress" event: files whose metadata has been read. */
export interface MatchProgress {
  done: number;
  total: number;
}

export const SHOW_AFTER_MS = 400;

let running = 0;
let startedAt = 0;
let shown = false;

export function matchingStarted(): void {
  running++;
  startedAt = performance.now();
}

export function matchingEnded(): void {
  running = Math.max(0, running - 1);
  if (running > 0) return;
  shown = false;
  byId("match-progress").hidden = true;
}

export function matchingProgress(progress: MatchProgress): void {
  if (running === 0 || !(progress.total > 0)) return;
  const text = translate("match.progress", {
    completed: formatCount(progress.done),
    total: formatCount(progress.total),
  });
  if (!shown) {
    if (performance.now() - startedAt < SHOW_AFTER_MS) return;
    shown = true;
    byId("match-progress").hidden = false;
    announce(text);
  }
  byId("match-progress-text").textContent = text;
  const bar = byId<HTMLProgressElement>("match-progress-bar");
  bar.max = progress.total;
  bar.value = Math.min(progress.done, progress.total);
}
