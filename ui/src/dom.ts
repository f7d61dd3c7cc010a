// Small typed lookups for elements the markup always holds, and builders for the dialogs' own.
import { translate } from "./i18n";

export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const el = document.getElementById(id);
  if (!el) throw new Error(`missing element #${id}`);
  return el as T;
}

export function el<K extends keyof HTMLElementTagNameMap>(tag: K, className = "", text?: string, id?: string): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  if (id) node.id = id;
  return node;
}

/** A button whose label is the text of `key`, re-translated when the language changes. */
export function textButton(id: string, className: string, key: string): HTMLButtonElement {
  const b = el("button", className, translate(key), id);
  b.type = "button";
  b.dataset.i18n = key;
  return b;
}
