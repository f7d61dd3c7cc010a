// "Open with Fernsift": the paths the shell sets before the page's scripts run are loaded in
// their steps at start. The core's side of the bridge is played here; the real window with the
// real core is tests/e2e (open_with).
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { contextFor, seedStorage, startHarness, type Harness } from "./harness";

let h: Harness;
const LAUNCHED = { viewport: { width: 622, height: 860 } };

interface Sent {
  id: number;
  kind: string;
  command?: string;
  args?: Record<string, unknown>;
}

// Before the page's scripts, as the shell does: the paths, and a core that only records (its
// answers never come).
function installCore(launch: unknown): void {
  const w = window as unknown as { sent: Sent[]; webkit: unknown; __fernsiftLaunch?: unknown };
  w.sent = [];
  const postMessage = (m: string) => {
    w.sent.push(JSON.parse(m));
    return new Promise(() => {});
  };
  w.webkit = { messageHandlers: { ipc: { postMessage } } };
  w.__fernsiftLaunch = launch;
}

beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

/** The page started with `launch` as the shell would set it; nothing is answered. */
async function launched(launch: unknown): Promise<{ page: Page; close: () => Promise<void> }> {
  const page = await (await contextFor(h, LAUNCHED)).newPage();
  await page.addInitScript(installCore, launch);
  await seedStorage(h, page, { "fernsift-lang": "en" });
  await page.goto(h.server.url);
  await page.waitForFunction(() => document.getElementById("copy-btn")?.textContent !== "");
  return { page, close: () => page.close() };
}

async function commands(page: Page): Promise<Sent[]> {
  // The page asks at start whether a job runs; that question is not an opening.
  return page.evaluate(() => (window as unknown as { sent: Sent[] }).sent.filter((m) => m.kind === "invoke" && m.command !== "current_job"));
}

describe("paths the program was started with", () => {
  it("loads a list file as the list source and a folder as the folder to search", async () => {
    const { page, close } = await launched([
      { path: "/home/me/picks.txt", kind: "list" },
      { path: "/media/card", kind: "folder" },
      { path: "/media/other", kind: "folder" },
    ]);
    await page.waitForFunction(() => (window as unknown as { sent: Sent[] }).sent.length >= 2);
    const sent = await commands(page);
    expect(sent.map((m) => [m.command, m.args?.path])).toEqual([
      ["parse_list_file", "/home/me/picks.txt"],
      ["scan_target_folder", "/media/card"],
    ]);
    expect(sent[1]!.args).toMatchObject({ targetType: "raw", recursive: false });
    expect(await page.$eval('input[name="source-type"][value="list"]', (r) => (r as HTMLInputElement).checked)).toBe(true);
    expect(await page.$eval("#target-type-section", (e) => getComputedStyle(e).display)).not.toBe("none");
    await close();
  });

  it("opens nothing when started without paths, or with a value it cannot read", async () => {
    for (const launch of [[], "not a list", [{ path: 3, kind: "folder" }, { path: "/x", kind: "device" }]]) {
      const { page, close } = await launched(launch);
      expect(await commands(page)).toEqual([]);
      expect(await page.$eval('input[name="source-type"][value="jpeg"]', (r) => (r as HTMLInputElement).checked)).toBe(true);
      await close();
    }
  });
});
