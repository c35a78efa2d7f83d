// Entry of the page: a headless task, when the shell has one, is run and nothing is shown;
// otherwise the application is mounted behind the splash.
import { startPage } from "./app/start";

void startPage();
