// Applying the colour theme: the header's three buttons, and following the system colour scheme
// while "auto" is chosen. The inline script in index.html does the first application before paint.
import {
  DARK_SCHEME_QUERY,
  readTheme,
  resolveTheme,
  storeTheme,
  type ThemeChoice,
} from "./prefs";

function darkSchemeQuery(): MediaQueryList | null {
  try {
    return window.matchMedia(DARK_SCHEME_QUERY);
  } catch {
    return null;
  }
}

export function applyTheme(choice: ThemeChoice): void {
  const systemDark = darkSchemeQuery()?.matches ?? false;
  document.documentElement.setAttribute("data-theme", resolveTheme(choice, systemDark));
}

function markThemeButtons(choice: ThemeChoice): void {
  for (const button of document.querySelectorAll<HTMLElement>(".theme-btn")) {
    const active = button.dataset.theme === choice;
    button.classList.toggle("active", active);
    button.setAttribute("aria-pressed", String(active));
  }
}

/** Stores the choice, applies it and marks the buttons. */
export function chooseTheme(choice: ThemeChoice): void {
  storeTheme(choice);
  applyTheme(choice);
  markThemeButtons(choice);
}

/** Start-up: apply the stored choice, bind the buttons, follow system scheme changes. */
export function startTheme(): void {
  const choice = readTheme();
  applyTheme(choice);
  markThemeButtons(choice);

  for (const button of document.querySelectorAll<HTMLElement>(".theme-btn")) {
    button.addEventListener("click", () => {
      const value = button.dataset.theme;
      if (value === "auto" || value === "light" || value === "dark") chooseTheme(value);
    });
  }

  darkSchemeQuery()?.addEventListener("change", () => {
    if (readTheme() === "auto") applyTheme("auto");
  });
}
