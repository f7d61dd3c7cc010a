// The render pass that writes script-made texts from the page's state. Until the workflow state
// exists the only such text is the start button's idle label: nothing is matched or selected yet.
import { byId } from "./dom";
import { translate } from "./i18n";

export function renderView(): void {
  const start = byId<HTMLButtonElement>("copy-btn");
  start.disabled = true;
  start.textContent = translate("action.select_files");
}
