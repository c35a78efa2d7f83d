// The per-chat approval modes of one running program: whether a chat's steps go ahead without
// asking. The running map owns one; every caller that runs or stores a chat reads it there.

export type ApprovalMode = "ask" | "auto";

export class ApprovalModes {
  /** Chat id → mode; a chat without an entry asks. */
  private readonly modes = new Map<string, ApprovalMode>();

  modeOf(chatId: string): ApprovalMode {
    return this.modes.get(chatId) ?? "ask";
  }

  /** True when the chat's mode was set since the program started. */
  has(chatId: string): boolean {
    return this.modes.has(chatId);
  }

  set(chatId: string, mode: ApprovalMode): this {
    this.modes.set(chatId, mode);
    return this;
  }

  delete(chatId: string): boolean {
    return this.modes.delete(chatId);
  }

  clear(): void {
    this.modes.clear();
  }

  /** A copy of the chat carrying its mode here, or the chat itself when there is none. */
  apply<T extends { id: string; approval?: "auto" }>(chat: T): T {
    const mode = this.modes.get(chat.id);
    if (mode === undefined) return chat;
    const copy = { ...chat };
    if (mode === "auto") copy.approval = "auto";
    else delete copy.approval;
    return copy;
  }
}
