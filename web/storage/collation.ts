// Names shown in lists are sorted the way an Italian reader expects.
const italian = new Intl.Collator("it");

export function byItalianName(a: { name: string }, b: { name: string }): number {
  return italian.compare(a.name, b.name);
}
