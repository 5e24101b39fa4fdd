// Where the end-to-end suites leave the screens they draw: the build folder,
// so that a run of the tests leaves the tracked tree as it found it.
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";

export const SCREENSHOT_FOLDER = fileURLToPath(new URL("../build/screenshots/", import.meta.url));
mkdirSync(SCREENSHOT_FOLDER, { recursive: true });
