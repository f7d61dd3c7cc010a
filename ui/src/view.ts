// The render pass: sets every control of the three steps, the match section and the start button
// from the state record. Idempotent; handlers call it after each change.
import { byId } from "./dom";
import { formatCount } from "./format";
import { translate } from "./i18n";
import { renderMatchSection } from "./match-list";
import { startButton, state } from "./state";

function showPath(id: string, text: string | null, placeholderKey: string): void {
  const el = byId(id);
  el.classList.toggle("has-path", text !== null);
  el.textContent = text ?? translate(placeholderKey);
}

function withCount(path: string | null, key: string, count: number): string | null {
  return path === null ? null : `${path}  (${translate(key, { count: formatCount(count) })})`;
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
  } else {
    showPath("source-path-display", withCount(s.sourceFolderPath, "path.files_count", s.sourceScan?.count ?? 0), "step1.placeholder.folder");
  }
  const icon = document.querySelector("#source-drop-zone .path-input-icon");
  if (icon) icon.textContent = list ? "📄" : "📁";

  // Step 2
  showPath("target-path-display", withCount(s.targetFolderPath, "path.files_count", s.targetScan?.count ?? 0), "step2.placeholder");
  byId("target-type-section").style.display = list ? "" : "none";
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

  const start = byId<HTMLButtonElement>("copy-btn");
  const button = startButton(s);
  start.disabled = !button.enabled;
  start.textContent =
    "count" in button.label
      ? translate(button.label.key, { count: formatCount(button.label.count) })
      : translate(button.label.key);
}
