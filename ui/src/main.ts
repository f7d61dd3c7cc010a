// Page start-up: theme, language, settings, then one render. A failure is reported on the
// console and the page keeps whatever was bound before it.
import { applyTexts, chooseStartLanguage, onLanguageChange, startLanguage } from "./i18n";
import { startSettings } from "./settings";
import { startTheme } from "./theme";
import { renderView } from "./view";

function start(): void {
  try {
    startTheme();
    chooseStartLanguage();
    startLanguage();
    startSettings();
    onLanguageChange(() => {
      applyTexts();
      renderView();
    });
    renderView();
  } catch (error) {
    console.error("Fernsift start-up failed:", error);
  }
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", start, { once: true });
} else {
  start();
}
