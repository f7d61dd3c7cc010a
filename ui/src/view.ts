// The render pass: sets every control of the three steps, the match section and the start button
// from the state record. Idempotent; handlers call it after each change.
import { byId } from "./dom";
import { formatCount } from "./format";
import { translate, translateCount } from "./i18n";
import { renderMatchSection } from "./match-list";
import { countNeedsChoice, fileName, startButton, state } from "./state";

function showPath(id: string, text: string | null, placeholderKey: string): void {
  const el = byId(id);
  el.classList.toggle("has-path", text !== null);
  el.textContent = text ?? translate(placeholderKey);
}

function withCount(path: string | null, key: string, count: number): string | null {
  return path === null ? null : `${path}  (${translateCount(key, count, { count: formatCount(count) })})`;
}

function checkRadio(name: string, value: string): void {
  for (const radio of document.querySelectorAll<HTMLInputElement>(`input[type="radio"][name="${name}"]`)) {
    radio.checked = radio.value === value;
  }
}

export function renderView(): void {
  const s = state();

  // Step 1
  checkRadio("source-type", s.sourceType);
  const list = s.sourceType === "list";
  if (list) {
    showPath("source-path-display", withCount(s.listFilePath, "path.items_count", s.listBasenames.length), "step1.placeholder.file");
  } else if (s.droppedFiles.length > 0) {
    // Dropped pictures: their names, then how many.
    showPath("source-path-display", withCount(s.droppedFiles.map(fileName).join(", "), "path.dropped_files", s.droppedFiles.length), "step1.placeholder.folder");
  } else {
    showPath("source-path-display", withCount(s.sourceFolderPath, "path.files_count", s.sourceScan?.count ?? 0), "step1.placeholder.folder");
  }
  byId("list-paste-section").style.display = list ? "" : "none";
  const icon = document.querySelector("#source-drop-zone .path-input-icon");
  if (icon) icon.textContent = list ? "📄" : "📁";

  // Step 2
  showPath("target-path-display", withCount(s.targetFolderPath, "path.files_count", s.targetScan?.count ?? 0), "step2.placeholder");
  byId("target-type-section").style.display = list ? "" : "none";
  // Nothing at the folder's top level and subfolders left out: say so and offer them.
  byId("target-empty").hidden = !(s.targetFolderPath !== null && s.targetScan?.count === 0 && !s.targetIncludeSubfolders);
  checkRadio("target-type", s.targetType);

  // Match section
  byId("match-section").style.display = s.matched ? "" : "none";
  if (s.matched) renderMatchSection(s);

  // Step 3
  showPath("output-path-display", s.outputFolderPath, "step3.output.placeholder");
  checkRadio("verify-mode", s.verifyMode);
  checkRadio("operation-mode", s.operationMode);
  checkRadio("conflict-mode", s.conflictMode);
  byId<HTMLInputElement>("copy-sidecar-xmp").checked = s.copySidecarXmp;
  byId<HTMLInputElement>("copy-shot-files").checked = s.copyShotFiles;

  const start = byId<HTMLButtonElement>("copy-btn");
  const button = startButton(s, s.matched ? countNeedsChoice(s.matchResults) : 0);
  start.disabled = !button.enabled;
  start.textContent =
    "count" in button.label
      ? translateCount(button.label.key, button.label.count, { count: formatCount(button.label.count) })
      : translate(button.label.key);
  // The next step, while the button cannot be pressed.
  const reason = byId("copy-reason");
  const block = button.block;
  reason.textContent =
    block === null
      ? ""
      : "count" in block
        ? translateCount(block.key, block.count, { count: formatCount(block.count) })
        : translate(block.key);
  reason.hidden = block === null;
}
