declare const __API_BASE_URL__: string;
declare const __KELVOR_AUTOMATION__: boolean;
