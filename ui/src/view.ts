// The render pass that writes script-made texts from the page's state. Before the workflow state
// exists the page is always in its initial state: no path chosen, nothing matched or selected.
import { byId } from "./dom";
import { translate } from "./i18n";

function showPlaceholder(id: string, key: string): void {
  const text = byId(id);
  text.classList.remove("has-path");
  text.textContent = translate(key);
}

export function renderView(): void {
  showPlaceholder("source-path-display", "step1.placeholder.folder");
  showPlaceholder("target-path-display", "step2.placeholder");
  showPlaceholder("output-path-display", "step3.output.placeholder");

  const start = byId<HTMLButtonElement>("copy-btn");
  start.disabled = true;
  start.textContent = translate("action.select_files");
}
