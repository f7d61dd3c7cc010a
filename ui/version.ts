// The program's version, read from the one place that holds it: the project() line of the
// top-level CMakeLists.txt. The page shows it; the page tests expect it.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export function projectVersion(): string {
  const cmake = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "CMakeLists.txt"), "utf8");
  const found = /^project\(fernsift VERSION ([0-9][0-9.]*)/m.exec(cmake);
  if (!found) throw new Error("CMakeLists.txt: no `project(fernsift VERSION x.y.z` line");
  return found[1]!;
}
