export * from "./server";
export * from "./replies";
