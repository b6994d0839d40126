halcy_product_setting(HALCY_PRODUCT_ID_ALTO_1 kProductIdAlto1 "0x0A01" "USB product id of the first Alto variant")
halcy_product_setting(HALCY_PRODUCT_ID_ALTO_2 kProductIdAlto2 "0x0A02" "USB product id of the second Alto variant")
