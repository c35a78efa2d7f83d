// While a Telegram chat is paired the program keeps running in the tray when its window is
// closed, and keeps the PC awake unless the bot's keep-awake setting is off. Each switch is
// sent once at first and again only when its value changes; failures are ignored.
import type { BackendFacade } from "../backend/types";
import type { TelegramConfig } from "../storage/config";
import type { BotStatus } from "./telegramBotTypes";

export interface PairedPower {
  /** Follows the bot's latest status and the current Telegram settings. */
  update(status: BotStatus, telegram: TelegramConfig | undefined): void;
}

export function followPairing(facade: Pick<BackendFacade, "keepAwake" | "setCloseToTray">): PairedPower {
  let tray: boolean | undefined;
  let awake: boolean | undefined;
  return {
    update(status, telegram) {
      const paired = status.state === "paired";
      if (tray !== paired) {
        tray = paired;
        void facade.setCloseToTray(paired).catch(() => undefined);
      }
      const keep = paired && telegram?.keepAwake !== false;
      if (awake !== keep) {
        awake = keep;
        void facade.keepAwake(keep).catch(() => undefined);
      }
    },
  };
}
