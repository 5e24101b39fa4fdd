import { describe, expect, it } from "vitest";
import { USER_ROLES, type UserRole } from "../src/records";
import {
  ROLE_LABELS,
  isAdminRole,
  isStudioRole,
  mayActOnRole,
  mayRemoveRole,
  roleRank,
  rolesAssignableBy,
} from "../src/roles";

describe("roles", () => {
  it("rank highest first, in picker order, with their labels", () => {
    expect(USER_ROLES).toEqual(["super_admin", "admin", "operator", "rep"]);
    expect(USER_ROLES.map(roleRank)).toEqual([40, 30, 20, 10]);
    expect(USER_ROLES.map((r) => ROLE_LABELS[r])).toEqual(["Super admin", "Admin", "Operator", "Rep"]);
  });

  it.each([
    ["super_admin", ["admin", "operator", "rep"]],
    ["admin", ["operator", "rep"]],
    ["operator", ["rep"]],
    ["rep", []],
  ] as const)("%s may give new accounts %j", (actor, roles) => {
    expect(rolesAssignableBy(actor)).toEqual(roles);
  });

  // Rows: actor, then per target (super_admin, admin, operator, rep).
  const grid = (fn: (a: UserRole, t: UserRole) => boolean) =>
    Object.fromEntries(USER_ROLES.map((a) => [a, USER_ROLES.map((t) => fn(a, t))]));

  it("act only on a strictly lower rank", () => {
    expect(grid(mayActOnRole)).toEqual({
      super_admin: [false, true, true, true],
      admin: [false, false, true, true],
      operator: [false, false, false, true],
      rep: [false, false, false, false],
    });
  });

  it("remove: a super admin anyone, an admin operators and reps, nobody else anyone", () => {
    expect(grid(mayRemoveRole)).toEqual({
      super_admin: [true, true, true, true],
      admin: [false, false, true, true],
      operator: [false, false, false, false],
      rep: [false, false, false, false],
    });
  });

  it("open the studio and demand an administrator from admin up", () => {
    expect(USER_ROLES.map(isStudioRole)).toEqual([true, true, false, false]);
    expect(USER_ROLES.map(isAdminRole)).toEqual([true, true, false, false]);
  });

  it("rank a value that is not a role below everyone", () => {
    const stranger = "guest" as UserRole;
    expect(roleRank(stranger)).toBe(0);
    expect(isStudioRole(stranger)).toBe(false);
    expect(mayActOnRole(stranger, "rep")).toBe(false);
    expect(rolesAssignableBy(stranger)).toEqual([]);
    expect(roleRank("constructor" as UserRole)).toBe(0);
  });
});
