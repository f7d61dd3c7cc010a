// The settings dialog: parallel transfers slider, the built-in RAW extensions and the user's own
// extensions with their validation messages. Closing keeps the field and any message for the next
// opening.
import { byId } from "./dom";
import { translate } from "./i18n";
import {
  BUILTIN_RAW_EXTENSIONS,
  addExtension,
  clampParallel,
  parseManifest,
  readCustomExtensions,
  readDeleteMoved,
  readManifest,
  readParallel,
  removeExtension,
  storeCustomExtensions,
  storeDeleteMoved,
  storeManifest,
  storeParallel,
} from "./prefs";

export interface SettingsHooks {
  /** Called with the new count whenever the slider moves, after it has been stored. */
  onParallelChange?: (count: number) => void;
}

const MESSAGE_KEYS = {
  invalid: "ext.error.invalid",
  builtin: "ext.error.builtin",
  duplicate: "ext.error.duplicate",
} as const;

// Keys that do not edit the field leave a shown message in place: Escape closes the dialog
// (which keeps the message), Tab moves on, modifiers alone do nothing.
const NON_EDITING_KEYS = new Set(["Escape", "Tab", "Shift", "Control", "Alt", "Meta", "CapsLock"]);

function showMessage(text: string): void {
  const box = byId("ext-add-error");
  box.textContent = text;
  box.style.display = "block";
}

function hideMessage(): void {
  byId("ext-add-error").style.display = "none";
}

/** Rebuilds the custom extension tags (or the empty note) from storage, in the current language. */
export function renderCustomExtensions(): void {
  const holder = byId("custom-ext-list");
  const list = readCustomExtensions();
  const fragment = document.createDocumentFragment();
  if (list.length === 0) {
    const empty = document.createElement("p");
    empty.className = "ext-empty";
    empty.textContent = translate("settings.ext.empty");
    fragment.append(empty);
  }
  for (const ext of list) {
    const tag = document.createElement("div");
    tag.className = "ext-tag";
    tag.dataset.ext = ext;
    const name = document.createElement("span");
    name.className = "ext-tag-name";
    name.textContent = `.${ext}`;
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "ext-tag-remove";
    remove.dataset.ext = ext;
    remove.textContent = "×";
    remove.setAttribute("aria-label", translate("settings.ext.remove_aria", { ext }));
    tag.append(name, remove);
    fragment.append(tag);
  }
  holder.replaceChildren(fragment);
}

function renderBuiltinExtensions(): void {
  const holder = byId("builtin-ext-list");
  holder.replaceChildren(
    ...BUILTIN_RAW_EXTENSIONS.map((ext) => {
      const badge = document.createElement("span");
      badge.className = "ext-badge";
      badge.textContent = `.${ext}`;
      return badge;
    }),
  );
}

function showParallel(count: number): void {
  byId<HTMLInputElement>("parallel-count-slider").value = String(count);
  byId("parallel-count-label").textContent = String(count);
}

function tryAddExtension(): void {
  const input = byId<HTMLInputElement>("ext-add-input");
  const result = addExtension(readCustomExtensions(), input.value);
  switch (result.kind) {
    case "empty":
      return;
    case "refused":
      showMessage(translate(MESSAGE_KEYS[result.reason], { ext: result.ext }));
      return;
    case "added":
      storeCustomExtensions(result.list);
      hideMessage();
      input.value = "";
      renderCustomExtensions();
      return;
  }
}

/** Binds the settings button and dialog, and fills the built-in extension badges. */
export function startSettings(hooks: SettingsHooks = {}): void {
  const dialog = byId<HTMLDialogElement>("settings-dialog");
  const slider = byId<HTMLInputElement>("parallel-count-slider");
  const input = byId<HTMLInputElement>("ext-add-input");
  const customList = byId("custom-ext-list");

  renderBuiltinExtensions();
  showParallel(readParallel());

  const manifest = byId<HTMLSelectElement>("manifest-select");
  manifest.value = readManifest();
  manifest.addEventListener("change", () => storeManifest(parseManifest(manifest.value)));

  const deleteMoved = byId<HTMLInputElement>("delete-moved-check");
  deleteMoved.checked = readDeleteMoved();
  deleteMoved.addEventListener("change", () => storeDeleteMoved(deleteMoved.checked));

  byId("settings-btn").addEventListener("click", () => {
    renderCustomExtensions();
    showParallel(readParallel());
    manifest.value = readManifest();
    deleteMoved.checked = readDeleteMoved();
    if (!dialog.open) dialog.showModal();
  });

  byId("settings-dialog-close").addEventListener("click", () => dialog.close());

  // The dialog's own box has no padding, so a click whose target is the dialog itself landed on
  // the backdrop. Requiring the press to start there too keeps a text selection dragged out of
  // the field from closing the dialog.
  let pressedOnBackdrop = false;
  dialog.addEventListener("pointerdown", (event) => {
    pressedOnBackdrop = event.target === dialog;
  });
  dialog.addEventListener("click", (event) => {
    if (event.target === dialog && pressedOnBackdrop) dialog.close();
    pressedOnBackdrop = false;
  });

  slider.addEventListener("input", () => {
    const count = storeParallel(clampParallel(Number.parseInt(slider.value, 10)));
    byId("parallel-count-label").textContent = String(count);
    hooks.onParallelChange?.(count);
  });

  byId("ext-add-btn").addEventListener("click", tryAddExtension);

  input.addEventListener("keydown", (event) => {
    if (!NON_EDITING_KEYS.has(event.key)) hideMessage();
    if (event.key === "Enter" && !event.isComposing) {
      event.preventDefault();
      tryAddExtension();
    }
  });

  customList.addEventListener("click", (event) => {
    const button = (event.target as Element | null)?.closest<HTMLElement>(".ext-tag-remove");
    const ext = button?.dataset.ext;
    if (!button || ext === undefined) return;
    const tags = [...customList.querySelectorAll<HTMLElement>(".ext-tag-remove")];
    const at = tags.indexOf(button);
    storeCustomExtensions(removeExtension(readCustomExtensions(), ext));
    renderCustomExtensions();
    // Keep keyboard focus inside the list instead of losing it with the removed button.
    const remaining = customList.querySelectorAll<HTMLElement>(".ext-tag-remove");
    (remaining[Math.min(at, remaining.length - 1)] ?? input).focus();
  });
}
