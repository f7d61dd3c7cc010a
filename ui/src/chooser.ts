// The chooser of an ambiguous row: a modal dialog listing every file that answers to the
// selection name with its folder, size, capture time, camera and embedded preview, where the
// user ticks the file(s) the job takes, or skips the name. Previews come from the core as data
// URLs and are kept for the current matching only.
import { invoke } from "./bridge";
import { byId } from "./dom";
import { formatBytes } from "./format";
import { translate } from "./i18n";
import type { MatchCandidate } from "./records";
import { state, update, withChoice } from "./state";

interface Preview {
  url: string;
  width: number;
  height: number;
}

let previews = new Map<string, Promise<Preview | null>>();
let openPosition = -1;

/** Drops the previews of the last matching (a new matching may see other files). */
export function clearPreviews(): void {
  previews = new Map();
}

function preview(path: string): Promise<Preview | null> {
  let p = previews.get(path);
  if (!p) {
    p = invoke<Preview | null>("candidate_preview", { path }).catch(() => null);
    previews.set(path, p);
  }
  return p;
}

/** "2026-06-01 12:00:05.12 (+02:00)" from the core's "2026-06-01T12:00:05.12+02:00". */
export function captureTimeText(time: string | null): string {
  if (time === null) return translate("chooser.no_time");
  const m = /^(\d{4}-\d{2}-\d{2})T([\d:.]+)([+-]\d{2}:\d{2})?$/.exec(time);
  if (!m) return time;
  return m[3] ? `${m[1]} ${m[2]} (UTC${m[3]})` : `${m[1]} ${m[2]}`;
}

function candidateItem(c: MatchCandidate, index: number, checked: boolean): HTMLLIElement {
  const item = document.createElement("li");
  item.className = "candidate";
  const label = document.createElement("label");
  label.className = "candidate-label";
  const box = document.createElement("input");
  box.type = "checkbox";
  box.className = "candidate-check";
  box.dataset.index = String(index);
  box.checked = checked;

  const img = document.createElement("img");
  img.className = "candidate-preview";
  img.alt = "";
  img.width = 96;
  img.height = 64;
  void preview(c.path).then((p) => {
    if (p) img.src = p.url;
    else img.classList.add("none");
  });

  const text = document.createElement("span");
  text.className = "candidate-text";
  const name = document.createElement("span");
  name.className = "candidate-name";
  name.textContent = (c.folder === "" ? translate("chooser.top_folder") + " " : c.folder) + c.filename;
  const facts = document.createElement("span");
  facts.className = "candidate-facts";
  const parts = [formatBytes(c.size), captureTimeText(c.captureTime)];
  if (c.camera) parts.push(c.camera);
  if (c.selected) parts.push(translate("match.decided.capture_time"));
  facts.textContent = parts.join(" · ");
  text.append(name, facts);
  label.append(box, img, text);
  item.append(label);
  return item;
}

/** Opens the chooser for the row at `position`; `rerender` runs after a choice. */
export function openChooser(position: number, rerender: () => void): void {
  const row = state().matchResults[position];
  const candidates = row?.candidates ?? [];
  if (!row || candidates.length < 2) return;
  openPosition = position;
  const dialog = byId<HTMLDialogElement>("candidate-dialog");
  byId("candidate-title").textContent = translate("chooser.title", {
    detail: row.sourceFilename ?? row.sourceBasename,
  });
  const pickTime = byId("candidate-pick-time");
  pickTime.textContent = row.sourceCaptureTime
    ? translate("chooser.pick_taken", { detail: captureTimeText(row.sourceCaptureTime) })
    : "";
  pickTime.hidden = !row.sourceCaptureTime;
  const chosen = row.chosen ?? candidates.map((c) => c.selected);
  byId("candidate-list").replaceChildren(...candidates.map((c, k) => candidateItem(c, k, chosen[k] === true)));
  const finish = (take: (box: HTMLInputElement) => boolean) => {
    const rows = state().matchResults;
    const current = rows[openPosition];
    if (!current) return;
    const boxes = [...document.querySelectorAll<HTMLInputElement>("#candidate-list .candidate-check")];
    const next = rows.slice();
    next[openPosition] = withChoice(current, boxes.map(take));
    update({ matchResults: next });
    dialog.close();
    rerender();
  };
  byId("candidate-done").onclick = () => finish((box) => box.checked);
  byId("candidate-skip").onclick = () => finish(() => false);
  byId("candidate-close").onclick = () => dialog.close();
  if (!dialog.open) dialog.showModal();
  document.querySelector<HTMLInputElement>("#candidate-list .candidate-check")?.focus();
}
