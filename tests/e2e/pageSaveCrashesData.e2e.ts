// The page's other saves broken at sampled points of the real program (tests/support/pageSaveCrashes.ts
// says what is checked): a settings switch, a knowledge document added and one replaced.
import { describeSaveCrashes } from "../support/pageSaveCrashes";

describeSaveCrashes("tests/e2e/pageSaveCrashesData.e2e.ts", ["settings", "knowledge", "knowledgeReplace"]);
