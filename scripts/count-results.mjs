// Sums the test reports of every layer into "N passed, N failed".
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const dir = process.argv[2];
let passed = 0;
let failed = 0;
for (const name of readdirSync(dir)) {
  const text = readFileSync(join(dir, name), "utf8");
  if (name.endsWith(".json")) {
    const report = JSON.parse(text);
    passed += report.numPassedTests ?? 0;
    failed += (report.numFailedTests ?? 0) + (report.numRuntimeErrorTestSuites ?? 0);
    // A test file that failed to load counts as a failure too.
    for (const suite of report.testResults ?? [])
      if (suite.status === "failed" && (suite.assertionResults ?? []).length === 0) failed += 1;
  } else if (name.endsWith(".xml")) {
    for (const m of text.matchAll(/<testcase\b[^>]*?(\/>|>([\s\S]*?)<\/testcase>)/g)) {
      const body = m[2] ?? "";
      if (/<skipped/.test(body) || /status="(notrun|disabled)"/.test(m[0])) continue;
      if (/<failure|<error/.test(body) || /status="fail"/.test(m[0])) failed += 1;
      else passed += 1;
    }
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed > 0 ? 1 : 0);
