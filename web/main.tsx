// Entry of the page: ask the shell for a headless task first; with one, run it and show
// nothing; otherwise mount the application behind the splash.
import { startPage } from "./app/start";

void startPage();
