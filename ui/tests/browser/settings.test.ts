// The settings dialog: opening and the three ways to close it, the parallel slider, and the
// custom RAW extensions with their messages.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { TEXTS } from "../../src/i18n/texts";
import { openPage, startHarness, type Harness } from "./harness";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const en = TEXTS.en;
const isOpen = (page: Page) => page.evaluate(() => (document.getElementById("settings-dialog") as HTMLDialogElement).open);
const message = (page: Page) =>
  page.evaluate(() => {
    const box = document.getElementById("ext-add-error")!;
    return box.style.display === "none" ? null : box.textContent;
  });
const stored = (page: Page) => page.evaluate(() => localStorage.getItem("fernsift-custom-raw-extensions"));
const tags = (page: Page) =>
  page.$$eval("#custom-ext-list .ext-tag", (ts) =>
    ts.map((t) => `${t.getAttribute("data-ext")}|${t.querySelector(".ext-tag-name")!.textContent}|${t.querySelector(".ext-tag-remove")!.getAttribute("aria-label")}`),
  );

async function addExt(page: Page, text: string, via: "button" | "enter" = "button") {
  await page.fill("#ext-add-input", text);
  if (via === "button") await page.click("#ext-add-btn");
  else await page.press("#ext-add-input", "Enter");
}

describe("settings dialog", () => {
  it("shows the built-in badges, the empty note and the stored count on opening", async () => {
    const { page, problems, close } = await openPage(h, { storage: { "fernsift-parallel-count": "12" } });
    expect(await isOpen(page)).toBe(false);
    await page.click("#settings-btn");
    expect(await isOpen(page)).toBe(true);
    expect(await page.$$eval("#builtin-ext-list .ext-badge", (bs) => bs.map((b) => b.textContent))).toEqual(
      [".arw", ".sr2", ".cr3", ".cr2", ".crw", ".nef", ".nrw", ".raf", ".dng", ".pef", ".rw2", ".orf"],
    );
    expect(await page.$$eval("#custom-ext-list > *", (es) => es.map((e) => `${e.className}:${e.textContent}`))).toEqual([
      `ext-empty:${en["settings.ext.empty"]}`,
    ]);
    expect(await page.inputValue("#parallel-count-slider")).toBe("8");
    expect(await page.textContent("#parallel-count-label")).toBe("8");
    // A stored value out of range is read limited but not rewritten.
    expect(await page.evaluate(() => localStorage.getItem("fernsift-parallel-count"))).toBe("12");
    expect(problems).toEqual([]);
    await close();
  });

  it.each([
    ["the close button", async (page: Page) => page.click("#settings-dialog-close")],
    ["Escape", async (page: Page) => page.keyboard.press("Escape")],
    ["a click on the backdrop", async (page: Page) => page.mouse.click(8, 8)],
  ])("closes with %s and keeps the field and message for the next opening", async (_name, closeDialog) => {
    const { page, close } = await openPage(h);
    await page.click("#settings-btn");
    await addExt(page, "x 3f");
    expect(await message(page)).toBe(en["ext.error.invalid"]);
    await closeDialog(page);
    expect(await isOpen(page)).toBe(false);
    await page.click("#settings-btn");
    expect(await isOpen(page)).toBe(true);
    expect(await page.inputValue("#ext-add-input")).toBe("x 3f");
    expect(await message(page)).toBe(en["ext.error.invalid"]);
    await close();
  });

  it("stays open for clicks inside it", async () => {
    const { page, close } = await openPage(h);
    await page.click("#settings-btn");
    const box = (await page.locator("#settings-dialog").boundingBox())!;
    // Near the edges of the box, where the dialog's padding would be if it had any.
    for (const [x, y] of [[box.x + 3, box.y + box.height / 2], [box.x + box.width / 2, box.y + box.height - 3], [box.x + box.width - 3, box.y + 60]]) {
      await page.mouse.click(x!, y!);
      expect(await isOpen(page), `${x},${y}`).toBe(true);
    }
    // A press inside that is released over the backdrop (a text selection dragged out) keeps it open.
    const field = (await page.locator("#ext-add-input").boundingBox())!;
    await page.mouse.move(field.x + 5, field.y + 5);
    await page.mouse.down();
    await page.mouse.move(5, 5);
    await page.mouse.up();
    expect(await isOpen(page)).toBe(true);
    await close();
  });

  it("stores the slider's value at once, without closing", async () => {
    const { page, close } = await openPage(h);
    await page.click("#settings-btn");
    expect(await page.evaluate(() => {
      const s = document.getElementById("parallel-count-slider") as HTMLInputElement;
      return [s.min, s.max, s.step, s.value];
    })).toEqual(["1", "8", "1", "4"]);
    await page.focus("#parallel-count-slider");
    for (const [key, value] of [["ArrowRight", "5"], ["End", "8"], ["ArrowRight", "8"], ["Home", "1"], ["ArrowLeft", "1"]] as const) {
      await page.keyboard.press(key);
      expect(await page.textContent("#parallel-count-label")).toBe(value);
      expect(await page.evaluate(() => localStorage.getItem("fernsift-parallel-count"))).toBe(value);
    }
    expect(await isOpen(page)).toBe(true);
    await page.keyboard.press("End");
    await page.reload();
    await page.click("#settings-btn");
    expect(await page.textContent("#parallel-count-label")).toBe("8");
    await close();
  });
});

describe("custom RAW extensions", () => {
  it("adds, refuses with the three messages, and removes", async () => {
    const { page, problems, close } = await openPage(h);
    await page.click("#settings-btn");

    await addExt(page, ".ARW");
    expect(await message(page)).toBe('"arw" is already supported by default');

    await addExt(page, "..X3F ");
    expect(await message(page)).toBeNull();
    expect(await page.inputValue("#ext-add-input")).toBe("");
    expect(await tags(page)).toEqual(["x3f|.x3f|Remove x3f"]);
    expect(await stored(page)).toBe('["x3f"]');

    await addExt(page, "x3f", "enter");
    expect(await message(page)).toBe('"x3f" has already been added');

    for (const bad of ["x 3f", "raẃ", "生", "..."]) {
      await addExt(page, bad);
      expect(await message(page), bad).toBe(en["ext.error.invalid"]);
    }
    expect(await stored(page)).toBe('["x3f"]');

    // A blank field does nothing and says nothing.
    await page.fill("#ext-add-input", "   ");
    await page.press("#ext-add-input", "Backspace");
    await page.click("#ext-add-btn");
    expect(await message(page)).toBeNull();

    await addExt(page, "iiq", "enter");
    await addExt(page, "3FR", "enter");
    expect(await tags(page)).toEqual(["x3f|.x3f|Remove x3f", "iiq|.iiq|Remove iiq", "3fr|.3fr|Remove 3fr"]);

    await page.click('.ext-tag-remove[data-ext="iiq"]');
    expect(await tags(page)).toEqual(["x3f|.x3f|Remove x3f", "3fr|.3fr|Remove 3fr"]);
    expect(await stored(page)).toBe('["x3f","3fr"]');
    // Focus stays in the list for keyboard users.
    expect(await page.evaluate(() => (document.activeElement as HTMLElement).dataset.ext)).toBe("3fr");

    await page.click('.ext-tag-remove[data-ext="3fr"]');
    await page.click('.ext-tag-remove[data-ext="x3f"]');
    expect(await page.$$eval("#custom-ext-list .ext-empty", (e) => e.length)).toBe(1);
    expect(await stored(page)).toBe("[]");
    expect(problems).toEqual([]);
    await close();
  });

  it("keeps the Enter key's message visible and hides it on the next key press", async () => {
    const { page, close } = await openPage(h);
    await page.click("#settings-btn");
    await page.fill("#ext-add-input", "a-b");
    await page.press("#ext-add-input", "Enter");
    expect(await message(page)).toBe(en["ext.error.invalid"]);
    await page.waitForTimeout(100);
    expect(await message(page)).toBe(en["ext.error.invalid"]);
    await page.press("#ext-add-input", "Backspace");
    expect(await message(page)).toBeNull();
    await close();
  });

  it("removes every copy of an entry and survives a stored list that is not JSON", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-custom-raw-extensions": '["x3f","iiq","x3f"]' } });
    await page.click("#settings-btn");
    expect(await tags(page)).toHaveLength(3);
    await page.click('.ext-tag-remove[data-ext="x3f"] >> nth=0');
    expect(await stored(page)).toBe('["iiq"]');
    await page.evaluate(() => localStorage.setItem("fernsift-custom-raw-extensions", "not json"));
    await page.click("#settings-dialog-close");
    await page.click("#settings-btn");
    expect(await page.$$eval("#custom-ext-list .ext-empty", (e) => e.length)).toBe(1);
    await close();
  });

  it("writes an extension into the page as text, never as markup", async () => {
    const { page, close } = await openPage(h, { storage: { "fernsift-custom-raw-extensions": '["<img src=x onerror=alert(1)>"]' } });
    await page.click("#settings-btn");
    expect(await page.$$eval("#custom-ext-list img", (e) => e.length)).toBe(0);
    expect(await page.textContent("#custom-ext-list .ext-tag-name")).toBe(".<img src=x onerror=alert(1)>");
    await close();
  });

  it("builds tags and the empty note in the language current when the dialog opens", async () => {
    const { page, close } = await openPage(h, { locale: "fr-FR", storage: { "fernsift-custom-raw-extensions": '["x3f"]' } });
    await page.click("#settings-btn");
    expect(await tags(page)).toEqual([`x3f|.x3f|${TEXTS.fr["settings.ext.remove_aria"]!.replace("{ext}", "x3f")}`]);
    await page.click("#settings-dialog-close");
    await page.click("#lang-btn");
    await page.click('.lang-option[data-lang="ja"]');
    await page.click("#settings-btn");
    expect(await tags(page)).toEqual(["x3f|.x3f|x3f を削除"]);
    await addExt(page, "nef");
    expect(await message(page)).toBe("「nef」は標準対応済みです");
    await close();
  });
});
