import { describe, expect, it } from "vitest";
import {
  PASSWORD_BLOCKLIST,
  containsPersonalDetails,
  isCommonPassword,
  passwordChecks,
  passwordRefusal,
} from "../src/password";

const flatten = (s: string) => s.toLowerCase().replace(/[^a-z0-9]/g, "");

describe("password blocklist", () => {
  it("holds 30 distinct entries of 5 to 13 characters once flattened, the product's names among them", () => {
    expect(PASSWORD_BLOCKLIST).toHaveLength(30);
    const flat = PASSWORD_BLOCKLIST.map(flatten);
    expect(new Set(flat).size).toBe(30);
    for (const entry of flat) expect(entry.length, entry).toBeGreaterThanOrEqual(5);
    for (const entry of flat) expect(entry.length, entry).toBeLessThanOrEqual(13);
    expect(flat.filter((e) => e.includes("kelvor") || e.includes("zuzozeviz"))).toHaveLength(3);
  });

  it("matches a blocked word at the start, however it is decorated", () => {
    expect(isCommonPassword("QWERTY!!2024")).toBe(true);
    expect(isCommonPassword("q.w.e.r.t.y")).toBe(true);
    expect(isCommonPassword("My qwerty")).toBe(false);
    expect(isCommonPassword("!!!")).toBe(false);
    expect(isCommonPassword("")).toBe(false);
  });
});

describe("password checklist", () => {
  it("lists the eight rules in order with their labels", () => {
    expect(passwordChecks("").map((c) => [c.id, c.label, c.met])).toEqual([
      ["length", "At least 12 characters", false],
      ["ceiling", "No more than 200 characters", true],
      ["lower", "A lower-case letter", false],
      ["upper", "A capital letter", false],
      ["digit", "A number", false],
      ["symbol", "A symbol, such as ! ? # $ or %", false],
      ["personal", "Not your name or your email address", true],
      ["common", "Not one of the passwords machines try first", true],
    ]);
    expect(passwordRefusal("")).toBe("A password must be at least 12 characters");
  });

  it("reads the owner's details only when given", () => {
    const password = "Hendricks-Fan-99";
    expect(passwordRefusal(password)).toBeNull();
    expect(passwordRefusal(password, { name: "Bo Hendricks" })).toBe(
      "A password must not be your own name or email address",
    );
    expect(containsPersonalDetails(password, { email: null, name: null })).toBe(false);
    // Only the part before the first "@" counts.
    expect(containsPersonalDetails("x-example-x", { email: "bo@example.com" })).toBe(false);
    expect(containsPersonalDetails("x-BHEN-x", { email: "bhen@example.com" })).toBe(true);
  });
});
