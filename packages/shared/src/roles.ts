// Access is decided by comparing ranks, never by listing roles, so a role can
// later be slotted between two others without touching any rule.

import { USER_ROLES, type UserRole } from "./records";

/** Spaced by ten so a role can later go between two others; only the order means anything. */
export const ROLE_RANKS: Readonly<Record<UserRole, number>> = {
  super_admin: 40,
  admin: 30,
  operator: 20,
  rep: 10,
};

/** Shown for roles; role values use an underscore, which `humanize` does not split. */
export const ROLE_LABELS: Readonly<Record<UserRole, string>> = {
  super_admin: "Super admin",
  admin: "Admin",
  operator: "Operator",
  rep: "Rep",
};

/** The role's rank; 0 for a value that is not a role, so it ranks below everyone. */
export function roleRank(role: UserRole): number {
  return Object.hasOwn(ROLE_RANKS, role) ? ROLE_RANKS[role] : 0;
}

/** Roles strictly below the actor's, highest first: what that person may give a new account. */
export function rolesAssignableBy(actor: UserRole): UserRole[] {
  const rank = roleRank(actor);
  return USER_ROLES.filter((role) => roleRank(role) < rank);
}

/** Nobody acts on a peer or on a higher rank. Acting on oneself is refused by callers that know the ids. */
export function mayActOnRole(actor: UserRole, target: UserRole): boolean {
  return roleRank(actor) > roleRank(target);
}

/**
 * A super admin may remove anyone, another super admin included (nobody ranks
 * above them); an admin whom it may act on; nobody else anyone.
 */
export function mayRemoveRole(actor: UserRole, target: UserRole): boolean {
  if (actor === "super_admin") return true;
  if (actor === "admin") return mayActOnRole(actor, target);
  return false;
}

export function isStudioRole(role: UserRole): boolean {
  return roleRank(role) >= ROLE_RANKS.admin;
}

export function isAdminRole(role: UserRole): boolean {
  return roleRank(role) >= ROLE_RANKS.admin;
}
