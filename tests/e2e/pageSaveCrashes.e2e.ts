// The page's chat saves broken at sampled points of the real program (tests/support/pageSaveCrashes.ts
// says what is checked): a turn, a new chat's first save, a compaction and a multi-agent plan.
import { describeSaveCrashes } from "../support/pageSaveCrashes";

describeSaveCrashes("tests/e2e/pageSaveCrashes.e2e.ts", ["chatTurn", "newChat", "compaction", "quickPlan"]);
