// The application state: the controller (no React), its React bindings and the hook points.
export { createAppController, type AppController, type AppControllerOptions } from "./controller";
export { AppProvider, Splash, useApp, useAppController, useAppSelector } from "./AppProvider";
export { describeRequest, newChatRecord } from "./chatRecords";
export {
  setTelegramBotFactory,
  type TelegramBotFactory,
  type TelegramBotHandle,
  type TelegramBotHost,
} from "./telegramHook";
export * from "./types";
