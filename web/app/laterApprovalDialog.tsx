// The approval dialog (and the line diff it shows) is read the first time a request waits for
// an answer, not with the first screen. Once drawn it stays mounted, as it was before. Should
// its code fail to load, the request is refused (nothing runs unapproved) and the error shows.
import { useEffect, useState } from "react";
import type { PendingApproval } from "../tools/approvals";
import { laterView } from "./layout/laterView";

type Props = { pending: PendingApproval | undefined };

function Refused({ pending, message }: Props & { message: string }) {
  useEffect(() => pending?.resolve(false), [pending]);
  return (
    <div className="error-banner" role="alert">
      {message}
    </div>
  );
}

const dialog = laterView<Props>(async () => (await import("./ApprovalDialog")).ApprovalDialog, Refused);

export function ApprovalDialog({ pending }: Props) {
  const [needed, setNeeded] = useState(false);
  if (pending && !needed) setNeeded(true);
  return needed ? <dialog.View pending={pending} /> : null;
}
