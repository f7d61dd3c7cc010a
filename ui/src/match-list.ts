// The match section: summary, filter and search, the virtualised row list, bulk ticks and the
// selection count. Only the rows near the viewport exist as elements, so 100,000 rows scroll as
// smoothly as 100. The pure parts (rate text, shown rows, rendered range) are exported for tests.
import { byId } from "./dom";
import { formatBytes, formatCount, formatDecimal } from "./format";
import { translate, translateCount } from "./i18n";
import {
  selectable,
  state,
  tallyRows,
  update,
  type MatchRow,
  type RowOutcome,
  type ViewState,
} from "./state";

export type MatchFilter = "all" | "matched" | "unmatched" | "ambiguous";

export const ROW_HEIGHT = 36;
export const OVERSCAN = 10;

let currentFilter: MatchFilter = "all";
let searchText = "";

/** matched ÷ total × 100 to the nearest tenth, always with one decimal; "0.0" for no rows. */
export function rateText(matched: number, total: number): string {
  if (!(total > 0)) return "0.0";
  // Integer arithmetic, half up: 1 of 8 is exactly "12.5", 1 of 3 is "33.3".
  const tenths = Math.floor((2000 * matched + total) / (2 * total));
  return `${Math.floor(tenths / 10)}.${tenths % 10}`;
}

function isMatchFilter(value: unknown): value is MatchFilter {
  return value === "all" || value === "matched" || value === "unmatched" || value === "ambiguous";
}

/** Whether a search text filters at all: text of blanks only shows every row. */
export function searchActive(text: string): boolean {
  return /\S/u.test(text);
}

/**
 * The rows the list shows under `filter` and `search`, each with its position in `rows`.
 * The needle is the search text in lower case with its blanks kept; a row stays when its
 * selection name, selection file name or target file name contains it.
 */
export function shownRows(
  rows: readonly MatchRow[],
  filter: MatchFilter,
  search: string,
): { rows: MatchRow[]; positions: number[] } {
  const needle = searchActive(search) ? search.toLowerCase() : null;
  const shown: MatchRow[] = [];
  const positions: number[] = [];
  for (let p = 0; p < rows.length; p++) {
    const row = rows[p]!;
    const ambiguous = row.status === "ambiguous";
    if (filter === "matched" && !row.matched) continue;
    if (filter === "unmatched" && (row.matched || ambiguous)) continue;
    if (filter === "ambiguous" && !ambiguous) continue;
    if (
      needle !== null &&
      !row.sourceBasename.includes(needle) &&
      !(row.sourceFilename !== null && row.sourceFilename.toLowerCase().includes(needle)) &&
      !(row.target !== null && row.target.filename.toLowerCase().includes(needle))
    ) {
      continue;
    }
    shown.push(row);
    positions.push(p);
  }
  return { rows: shown, positions };
}

/**
 * The rows to build for a viewport scrolled to `scrollTop` and `height` px high over `count`
 * rows: the visible ones and OVERSCAN more on each side, both ends included; null for no rows.
 */
export function renderRange(scrollTop: number, height: number, count: number): { start: number; end: number } | null {
  if (count <= 0) return null;
  // An offset beyond the last row (the rows just shrank) renders the end of the list.
  const first = Math.min(Math.floor(Math.max(0, scrollTop) / ROW_HEIGHT), count - 1);
  const visible = Math.ceil(Math.max(0, height) / ROW_HEIGHT);
  return { start: Math.max(0, first - OVERSCAN), end: Math.min(count - 1, first + visible + OVERSCAN) };
}

/** The name a row shows: the target's file name, else the selection's file name or name. */
export function rowName(row: MatchRow): string {
  return row.target?.filename ?? row.sourceFilename ?? row.sourceBasename;
}

const OUTCOME_KEYS: Readonly<Record<RowOutcome, string>> = {
  copied: "match.status.copied",
  moved: "match.status.moved",
  skipped: "match.status.skipped",
  failed: "match.status.failed",
};

/** A row's status text: what the last job did with it, else whether its file was found. */
export function rowStatus(row: MatchRow): { text: string; ok: boolean } {
  if (row.outcome) return { text: translate(OUTCOME_KEYS[row.outcome]), ok: row.outcome !== "failed" };
  return row.matched ? { text: "✓", ok: true } : { text: translate("match.status.unmatched"), ok: false };
}

/** The near-miss text of a row that found nothing, or null. */
export function nearMissText(row: MatchRow): string | null {
  const near = row.nearMiss;
  if (!near) return null;
  const names = near.candidates.map((c) => c.folder + c.filename).join(", ");
  switch (near.kind) {
    case "editor-suffix":
      return translate("match.near.editor_suffix", { detail: names });
    case "several-names":
      return translate("match.near.several_names", { detail: names });
    case "subfolder":
      return translate("match.near.subfolder", { detail: names });
  }
  return null;
}

/** Why a found row took its file(s), when the core had to decide. */
export function decidedText(row: MatchRow): string | null {
  if (row.decidedBy === "capture-time") return translate("match.decided.capture_time");
  if (row.decidedBy === "same-shot") return translate("match.decided.same_shot");
  return null;
}

export type CheckHandler = (position: number, checked: boolean) => void;
export type ChooseHandler = (position: number) => void;

/** The viewport `vl-container` over the holder `vl-tbody`, rendering only the rows in range. */
export class VirtualList {
  private rows: readonly MatchRow[] = [];
  // Each shown row's position in the state's rows; null: the rows are the state's rows.
  private positions: readonly number[] | null = null;
  private frameRequested = false;
  // The row elements of the last render by row index. A render for a scroll keeps those still in
  // range; any other render (new rows, a tick, a resize) builds every row again.
  private built = new Map<number, HTMLDivElement>();
  first = -1;
  last = -1;

  constructor(
    private readonly container: HTMLElement,
    private readonly holder: HTMLElement,
    onCheck: CheckHandler,
    onChoose: ChooseHandler = () => {},
  ) {
    container.addEventListener("scroll", () => this.requestRender(), { passive: true });
    window.addEventListener("resize", () => this.render());
    holder.addEventListener("change", (event) => {
      const box = event.target as HTMLInputElement | null;
      if (!box?.classList.contains("row-check") || box.disabled) return;
      const position = Number(box.dataset.position);
      if (Number.isInteger(position)) onCheck(position, box.checked);
    });
    holder.addEventListener("click", (event) => {
      const button = (event.target as HTMLElement | null)?.closest<HTMLButtonElement>(".choose-btn");
      if (!button) return;
      const position = Number(button.dataset.position);
      if (Number.isInteger(position)) onChoose(position);
    });
  }

  update(rows: readonly MatchRow[], positions: readonly number[] | null): void {
    this.rows = rows;
    this.positions = positions;
    this.holder.style.height = `${rows.length * ROW_HEIGHT}px`;
    // Most rows exist only as height: the count tells assistive technology how many there are.
    (this.container.closest('[role="grid"]') ?? this.container).setAttribute("aria-rowcount", String(rows.length + 1));
    this.render();
  }

  private requestRender(): void {
    if (this.frameRequested) return;
    this.frameRequested = true;
    requestAnimationFrame(() => {
      this.frameRequested = false;
      this.render(true);
    });
  }

  /** Shows the rows in view; `scrolled`: only the scroll position changed since the last render. */
  render(scrolled = false): void {
    const count = this.rows.length;
    const kept = scrolled ? this.built : new Map<number, HTMLDivElement>();
    this.built = new Map();
    if (count === 0) {
      this.holder.replaceChildren();
      this.holder.style.height = "0px";
      this.first = this.last = -1;
      return;
    }
    this.holder.style.height = `${count * ROW_HEIGHT}px`;
    const range = renderRange(this.container.scrollTop, this.container.clientHeight, count)!;

    // A ticked box (or a focused row) is rebuilt by the render its change causes; keep the
    // keyboard on it.
    const focused = document.activeElement;
    const focusedPosition =
      focused instanceof HTMLElement && this.holder.contains(focused) ? focused.dataset.position : undefined;
    const focusedRow = focused instanceof HTMLElement && focused.classList.contains("vl-row");

    const fragment = document.createDocumentFragment();
    let refocus: HTMLElement | null = null;
    for (let i = range.start; i <= range.end; i++) {
      const position = this.positions ? this.positions[i]! : i;
      const row = kept.get(i) ?? buildRow(this.rows[i]!, i, position);
      this.built.set(i, row);
      fragment.append(row);
      if (focusedPosition !== undefined && String(position) === focusedPosition) {
        refocus = focusedRow || row.tabIndex === 0 ? row : row.querySelector<HTMLInputElement>(".row-check");
      }
    }
    this.holder.replaceChildren(fragment);
    this.first = range.start;
    this.last = range.end;
    refocus?.focus({ preventScroll: true });
  }
}

function cell(className?: string): HTMLDivElement {
  const el = document.createElement("div");
  el.setAttribute("role", "gridcell");
  if (className) el.className = className;
  return el;
}

// Every text from the core goes in as text, never as markup.
function buildRow(row: MatchRow, index: number, position: number): HTMLDivElement {
  const el = document.createElement("div");
  el.className = "vl-row";
  const ambiguous = row.status === "ambiguous";
  if (!row.matched && !ambiguous) el.classList.add("unmatched");
  if (ambiguous) el.classList.add("ambiguous");
  if (row.selected) el.classList.add("selected");
  el.setAttribute("role", "row");
  el.setAttribute("aria-rowindex", String(index + 2)); // the header is row 1
  el.dataset.position = String(position);
  el.style.top = `${index * ROW_HEIGHT}px`;

  if (row.gone) el.classList.add("gone");
  const checkCell = cell();
  const box = document.createElement("input");
  box.type = "checkbox";
  box.className = "row-check";
  box.checked = row.selected;
  box.disabled = !selectable(row);
  // A row without a usable box is reached by Tab itself, so its name and status can be read.
  if (box.disabled) el.tabIndex = 0;
  box.dataset.position = String(position);
  box.setAttribute("aria-label", translate("match.row.check.aria", { name: row.sourceBasename }));
  checkCell.append(box);

  const name = rowName(row);
  const nameCell = cell("vl-cell-name");
  nameCell.textContent = name;
  nameCell.title = row.target?.path ?? name;
  // Why a name found nothing, or how the core decided between several files, in the row.
  const note = row.matched ? decidedText(row) : nearMissText(row);
  if (note !== null) {
    const span = document.createElement("span");
    span.className = "vl-row-note";
    span.textContent = ` — ${note}`;
    nameCell.append(span);
    nameCell.title = `${nameCell.title}\n${note}`;
  }

  const sizeCell = cell("vl-cell-size");
  sizeCell.textContent = row.target ? formatBytes(row.target.size) : "—";

  if (ambiguous && !row.outcome) {
    const statusCell = cell(`vl-cell-status ${row.resolved ? "status-ok" : "status-choose"}`);
    const choose = document.createElement("button");
    choose.type = "button";
    choose.className = "choose-btn btn btn-small";
    choose.dataset.position = String(position);
    const count = row.candidates?.length ?? 0;
    choose.textContent = row.resolved
      ? translate("match.status.chosen")
      : translate("match.status.choose", { count: formatCount(count) });
    choose.setAttribute("aria-haspopup", "dialog");
    choose.setAttribute(
      "aria-label",
      `${row.sourceFilename ?? row.sourceBasename}: ${translate("match.status.choose", { count: formatCount(count) })}`,
    );
    statusCell.append(choose);
    el.append(checkCell, nameCell, sizeCell, statusCell);
    return el;
  }

  const status = rowStatus(row);
  const statusCell = cell(`vl-cell-status ${status.ok ? "status-ok" : "status-ng"}`);
  statusCell.textContent = status.text;

  el.append(checkCell, nameCell, sizeCell, statusCell);
  return el;
}

let list: VirtualList | null = null;

/** Creates the list over `vl-container` / `vl-tbody`; a tick stores the row and re-renders. */
export function createMatchList(rerender: () => void, onChoose: ChooseHandler = () => {}): VirtualList {
  list = new VirtualList(
    byId("vl-container"),
    byId("vl-tbody"),
    (position, checked) => {
      const rows = state().matchResults;
      if (position < 0 || position >= rows.length || !selectable(rows[position]!)) return;
      const next = rows.slice();
      next[position] = { ...rows[position]!, selected: checked };
      update({ matchResults: next });
      rerender();
    },
    onChoose,
  );
  return list;
}

/** Summary, filter buttons, rows and selection count, from the state and the filter/search. */
export function renderMatchSection(s: ViewState): void {
  const total = s.matchResults.length;
  const { matched, usable, selected, needsChoice: undecided, ambiguous } = tallyRows(s.matchResults);

  const summary = byId("match-summary");
  summary.textContent =
    translateCount("match.summary", total, {
      matched: formatCount(matched),
      total: formatCount(total),
      // The rate is exact to the tenth; the language only chooses its decimal sign.
      rate: formatDecimal(Number(rateText(matched, total)), 1),
    }) + (undecided > 0 ? translate("match.summary.ambiguous", { count: formatCount(undecided) }) : "");
  summary.className = matched === 0 ? "match-summary-inline no-match" : "match-summary-inline";

  // The filter of names several files answer to is offered when there are such names.
  const anyAmbiguous = ambiguous > 0;
  if (!anyAmbiguous && currentFilter === "ambiguous") currentFilter = "all";
  for (const button of document.querySelectorAll<HTMLElement>("#match-section .filter-btn")) {
    if (button.dataset.filter === "ambiguous") button.hidden = !anyAmbiguous;
    const active = button.dataset.filter === currentFilter;
    button.classList.toggle("active", active);
    button.setAttribute("aria-pressed", String(active));
  }

  if (currentFilter === "all" && !searchActive(searchText)) {
    list?.update(s.matchResults, null);
  } else {
    const shown = shownRows(s.matchResults, currentFilter, searchText);
    list?.update(shown.rows, shown.positions);
  }

  // The header box mirrors the ticks: full when every matched row is ticked, mixed when some are.
  const all = byId<HTMLInputElement>("header-check-all");
  all.checked = usable > 0 && selected === usable;
  all.indeterminate = selected > 0 && selected < usable;
  all.disabled = usable === 0;

  byId("selection-summary").textContent = translateCount("match.selection", selected, { count: formatCount(selected) });
}

function setAllSelected(select: (row: MatchRow) => boolean, rerender: () => void): void {
  update({ matchResults: state().matchResults.map((row) => ({ ...row, selected: select(row) })) });
  rerender();
}

/** Binds the accordion, the filter buttons, the search field and the bulk buttons. */
export function bindMatchSection(rerender: () => void): void {
  const accordion = byId("match-accordion-btn");
  const detail = byId("match-detail");
  accordion.addEventListener("click", () => {
    if (accordion.getAttribute("aria-expanded") === "true") {
      collapseMatchSection();
    } else {
      accordion.setAttribute("aria-expanded", "true");
      detail.hidden = false;
      rerender();
    }
  });

  for (const button of document.querySelectorAll<HTMLElement>("#match-section .filter-btn")) {
    button.addEventListener("click", () => {
      if (!isMatchFilter(button.dataset.filter)) return;
      currentFilter = button.dataset.filter;
      rerender();
    });
  }

  const search = byId<HTMLInputElement>("match-search");
  search.addEventListener("input", () => {
    searchText = search.value;
    rerender();
  });

  byId("select-all-btn").addEventListener("click", () => setAllSelected(selectable, rerender));
  byId("select-matched-btn").addEventListener("click", () => setAllSelected(selectable, rerender));
  byId("deselect-all-btn").addEventListener("click", () => setAllSelected(() => false, rerender));

  const all = byId<HTMLInputElement>("header-check-all");
  all.addEventListener("change", () => {
    const rows = state().matchResults;
    const everyUsableSelected = rows.every((row) => row.selected === selectable(row));
    setAllSelected((row) => !everyUsableSelected && selectable(row), rerender);
  });
}

export function collapseMatchSection(): void {
  byId("match-accordion-btn").setAttribute("aria-expanded", "false");
  byId("match-detail").hidden = true;
}
