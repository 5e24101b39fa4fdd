declare const __API_BASE_URL__: string;
