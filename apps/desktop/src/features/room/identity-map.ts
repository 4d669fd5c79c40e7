// Mapping a list whose entries are replaced, never changed in place (the room session's messages):
// each entry is converted once, and an entry that is still the same object gives the same result
// object as before, so that memoised views of the results skip what did not change.

export function mapKeepingIdentity<A extends object, B>(convert: (a: A) => B): (list: readonly A[]) => B[] {
  let done = new WeakMap<A, B>();
  return (list) => {
    const next = new WeakMap<A, B>();
    const out = list.map((a) => {
      const b = done.get(a) ?? convert(a);
      next.set(a, b);
      return b;
    });
    // Only what the latest list holds is kept.
    done = next;
    return out;
  };
}
