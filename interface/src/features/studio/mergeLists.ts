// Two administrators' changes to one list, made from the same read: the list as it was read
// (`base`), this administrator's (`mine`) and the server's now (`theirs`).

type Value = string | number;

function sameList(a: readonly Value[], b: readonly Value[]): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

/**
 * A value either side added stays and a value either side removed goes. Where only one side
 * changed the list, that side's list is the answer as it stands; otherwise theirs comes first,
 * in their order, then what was added here.
 */
export function mergeLists<T extends Value>(base: readonly T[], mine: readonly T[], theirs: readonly T[]): T[] {
  if (sameList(theirs, base)) return [...mine];
  if (sameList(mine, base)) return [...theirs];
  const removed = (v: T) => base.includes(v) && !(mine.includes(v) && theirs.includes(v));
  const merged: T[] = [];
  for (const v of [...theirs, ...mine]) {
    if (!removed(v) && !merged.includes(v)) merged.push(v);
  }
  return merged;
}
