// The page's polite live regions: what a screen reader should say when something appears that
// the user did not move to (the match summary, a job's result). While a modal dialog is open the
// rest of the page is inert and out of the accessibility tree, so the dialog's own region speaks.
const PAGE_REGION = "#announcer";
const DIALOG_REGION = "dialog[open] .dialog-announcer";

let pending = 0;

/** Says `text` once; the same text said again is said again. */
export function announce(text: string): void {
  const region = document.querySelector<HTMLElement>(DIALOG_REGION) ?? document.querySelector<HTMLElement>(PAGE_REGION);
  if (!region) return;
  // Emptied first and filled a moment later, so that a repeated text is a change too.
  region.textContent = "";
  const ticket = ++pending;
  setTimeout(() => {
    if (ticket === pending) region.textContent = text;
  }, 50);
}

/** A polite live region for a dialog, to be placed inside it. */
export function dialogAnnouncer(): HTMLElement {
  const region = document.createElement("div");
  region.className = "dialog-announcer visually-hidden";
  region.setAttribute("role", "status");
  region.setAttribute("aria-live", "polite");
  region.setAttribute("aria-atomic", "true");
  return region;
}
