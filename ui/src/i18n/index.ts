// The page's languages: start-up choice, applying texts to the markup, the header switcher and
// the list of actions run after each change of language.
import { readStored, writeStored } from "../storage";
import { DISPLAY_NAMES } from "./texts";
import {
  currentLanguage,
  detectLanguage,
  isLanguageCode,
  setCurrentLanguage,
  translate,
} from "./translate";
import type { LanguageCode } from "./types";

export { currentLanguage, detectLanguage, translate, translateCount } from "./translate";
export type { TextValues } from "./translate";
export { LANGUAGE_CODES, type LanguageCode } from "./types";
export { DISPLAY_NAMES } from "./texts";

export const LANG_STORAGE_KEY = "fernsift-lang";

type LanguageListener = (code: LanguageCode) => void;
const listeners: LanguageListener[] = [];

/** Registers an action run after every change of language, in registration order. */
export function onLanguageChange(listener: LanguageListener): () => void {
  listeners.push(listener);
  return () => {
    const i = listeners.indexOf(listener);
    if (i >= 0) listeners.splice(i, 1);
  };
}

function webViewLanguageTag(): string | null {
  try {
    return navigator.language;
  } catch {
    return null;
  }
}

/** Chooses the start-up language from storage and the web view, and makes it current. */
export function chooseStartLanguage(): LanguageCode {
  const code = detectLanguage(readStored(LANG_STORAGE_KEY), webViewLanguageTag());
  setCurrentLanguage(code);
  return code;
}

/** Sets every translated text, accessible label, placeholder and tooltip under `root`. */
export function applyTexts(root: ParentNode = document): void {
  for (const el of root.querySelectorAll<HTMLElement>("[data-i18n]")) {
    el.textContent = translate(el.dataset.i18n!);
  }
  for (const el of root.querySelectorAll<HTMLElement>("[data-i18n-aria-label]")) {
    el.setAttribute("aria-label", translate(el.dataset.i18nAriaLabel!));
  }
  for (const el of root.querySelectorAll<HTMLInputElement>("[data-i18n-placeholder]")) {
    el.setAttribute("placeholder", translate(el.dataset.i18nPlaceholder!));
  }
  for (const el of root.querySelectorAll<HTMLElement>("[data-i18n-title]")) {
    el.title = translate(el.dataset.i18nTitle!);
  }
  for (const el of root.querySelectorAll<HTMLElement>(NAMED_WITH_TEXT)) labelWithVisibleText(el);
}

// Controls whose accessible label differs from the text they show (the language button shows the
// language's name, a drop zone its path or placeholder) carry `data-aria-with-text`: their
// accessible name becomes "label: shown text", so what is seen is also what is announced and can
// be spoken to them. The name follows the shown text whenever it changes.
const NAMED_WITH_TEXT = "[data-i18n-aria-label][data-aria-with-text]";

function shownText(el: Element): string {
  let text = "";
  for (const child of el.childNodes) {
    if (child.nodeType === Node.TEXT_NODE) text += child.textContent ?? "";
    else if (child instanceof Element && child.getAttribute("aria-hidden") !== "true") text += ` ${shownText(child)} `;
  }
  return text.replace(/\s+/g, " ").trim();
}

function labelWithVisibleText(el: HTMLElement): void {
  const label = translate(el.dataset.i18nAriaLabel!);
  const text = shownText(el);
  el.setAttribute("aria-label", text ? `${label}: ${text}` : label);
}

let shownTextObserver: MutationObserver | null = null;

function followShownTexts(): void {
  shownTextObserver?.disconnect();
  shownTextObserver = new MutationObserver((records) => {
    const owners = new Set<HTMLElement>();
    for (const r of records) {
      const node = r.target instanceof Element ? r.target : r.target.parentElement;
      const owner = node?.closest<HTMLElement>(NAMED_WITH_TEXT);
      if (owner) owners.add(owner);
    }
    owners.forEach(labelWithVisibleText);
  });
  for (const el of document.querySelectorAll(NAMED_WITH_TEXT)) {
    shownTextObserver.observe(el, { subtree: true, childList: true, characterData: true });
  }
}

/** Makes `code` current, remembers it, and runs the change listeners. */
export function setLanguage(code: LanguageCode): void {
  setCurrentLanguage(code);
  writeStored(LANG_STORAGE_KEY, code);
  document.documentElement.lang = code;
  for (const listener of [...listeners]) listener(code);
}

function showCurrentLanguage(): void {
  const code = currentLanguage();
  const name = document.getElementById("lang-current-name");
  if (name) name.textContent = DISPLAY_NAMES[code] ?? code;
  for (const option of document.querySelectorAll<HTMLElement>(".lang-option")) {
    const active = option.dataset.lang === code;
    option.classList.toggle("active", active);
    option.setAttribute("aria-selected", String(active));
  }
}

/** Start-up: the root's `lang`, every text, and the switcher in the header. */
export function startLanguage(): void {
  document.documentElement.lang = currentLanguage();
  applyTexts();
  followShownTexts();
  bindLanguageSwitcher();
}

function bindLanguageSwitcher(): void {
  const button = document.getElementById("lang-btn");
  const list = document.getElementById("lang-dropdown");
  if (!button || !list) return;
  showCurrentLanguage();

  const setOpen = (open: boolean) => {
    list.hidden = !open;
    button.setAttribute("aria-expanded", String(open));
  };

  button.addEventListener("click", (event) => {
    event.stopPropagation();
    const opening = list.hidden;
    setOpen(opening);
    if (opening) {
      (list.querySelector<HTMLElement>(".lang-option.active") ?? list.querySelector<HTMLElement>(".lang-option"))?.focus();
    }
  });

  list.addEventListener("click", (event) => {
    const option = (event.target as Element | null)?.closest<HTMLElement>(".lang-option");
    if (!option || !list.contains(option)) return;
    const code = option.dataset.lang;
    if (!isLanguageCode(code)) return;
    setLanguage(code);
    setOpen(false);
    showCurrentLanguage();
    button.focus();
  });

  // The options are out of the tab order: arrow keys, Home and End move within the open list;
  // Escape closes it and returns to the button.
  const switcher = document.getElementById("lang-switcher") ?? list;
  switcher.addEventListener("keydown", (event) => {
    if (list.hidden) return;
    const options = [...list.querySelectorAll<HTMLElement>(".lang-option")];
    const at = options.indexOf(document.activeElement as HTMLElement);
    if (event.key === "Escape") {
      event.preventDefault();
      setOpen(false);
      button.focus();
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      options[(at + step + options.length) % options.length]?.focus();
    } else if (event.key === "Home" || event.key === "End") {
      event.preventDefault();
      options[event.key === "Home" ? 0 : options.length - 1]?.focus();
    }
  });

  // Tabbing away from the switcher closes the list as a click elsewhere would.
  switcher.addEventListener("focusout", (event) => {
    const next = event.relatedTarget as Node | null;
    if (next && !switcher.contains(next)) setOpen(false);
  });

  document.addEventListener("click", (event) => {
    if (!list.hidden && !list.contains(event.target as Node)) setOpen(false);
  });
}
