// Names shown in lists are sorted the way an Italian reader expects. The collator (and the
// locale data it loads) is made on the first comparison, not when the page starts.
let italian: Intl.Collator | undefined;

export function byItalianName(a: { name: string }, b: { name: string }): number {
  italian ??= new Intl.Collator("it");
  return italian.compare(a.name, b.name);
}
