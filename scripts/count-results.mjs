// Sums the test reports of every layer into "N passed, N failed", after
// naming each failed test, so a log's tail says which one broke.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

const dir = process.argv[2];
let passed = 0;
const failures = [];
for (const name of readdirSync(dir).sort()) {
  const text = readFileSync(join(dir, name), "utf8");
  const layer = name.replace(/\.(json|xml)$/, "");
  if (name.endsWith(".json")) {
    const report = JSON.parse(text);
    passed += report.numPassedTests ?? 0;
    const before = failures.length;
    for (const suite of report.testResults ?? []) {
      const file = suite.name ?? "?";
      const failedTests = (suite.assertionResults ?? []).filter((t) => t.status === "failed");
      for (const t of failedTests) failures.push(`${layer}: ${file} > ${t.fullName ?? t.title}`);
      // A test file that failed to load counts as a failure too.
      if (suite.status === "failed" && (suite.assertionResults ?? []).length === 0)
        failures.push(`${layer}: ${file} did not load`);
    }
    // Failures a report counts but does not itemise (a run that never started).
    const counted = (report.numFailedTests ?? 0) + (report.numRuntimeErrorTestSuites ?? 0);
    for (let i = failures.length - before; i < counted; i += 1) failures.push(`${layer}: a failure without a name`);
  } else if (name.endsWith(".xml")) {
    for (const m of text.matchAll(/<testcase\b[^>]*?(\/>|>([\s\S]*?)<\/testcase>)/g)) {
      const body = m[2] ?? "";
      if (/<skipped/.test(body) || /status="(notrun|disabled)"/.test(m[0])) continue;
      if (/<failure|<error/.test(body) || /status="fail"/.test(m[0])) {
        const testName = /\bname="([^"]*)"/.exec(m[0])?.[1] ?? "?";
        failures.push(`${layer}: ${testName}`);
      } else passed += 1;
    }
  }
}
for (const f of failures) console.log(`FAILED ${f}`);
console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length > 0 ? 1 : 0);
